// Reads template files and the files they include or extend. Every file is
// read once per render and parsed one after the other, not inside the file
// that names it, so the stack holds one file's nesting at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "system/web/template_parts.h"

namespace tpl {
namespace parts {

namespace {

// The template files of one render together; more is refused before it is read.
constexpr off_t kMaxFileBytes = off_t(16) << 20;
// Distinct files one render may include.
constexpr size_t kMaxFiles = 256;

// The folder part of a file name with its '/', or "" for a bare name.
std::string folderOf(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

} // namespace

const Template* Loader::top(const std::string& path) {
    Template* t = adopt(path);
    t->is_file = true;
    std::string why;
    if (!readFile(path, &t->text, &why)) failAt(t, std::string::npos, why);
    top_unresolved_ = t;
    parseAll(t);
    return t;
}

const Template* Loader::text(const std::string& text) {
    Template* t = adopt("template");
    t->text = text;
    parseAll(t);
    return t;
}

// Reads a whole file into text, within what is left of the bytes all files
// of one render may have.
bool Loader::readFile(const std::string& path, std::string* text, std::string* why) {
    // Non-blocking, so that a pipe in the folder cannot hold the render.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = errno == ENOENT ? "no template file" : std::string("cannot open: ") + strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) *why = "not a regular file";
    else if (st.st_size > kMaxFileBytes - read_bytes_)
        *why = "template files larger than " + std::to_string(kMaxFileBytes) + " bytes together", ok = false;
    if (ok) {
        text->resize(size_t(st.st_size));
        size_t got = 0;
        while (got < text->size()) {
            ssize_t n = read(fd, &(*text)[got], text->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        text->resize(got);
        read_bytes_ += off_t(got);
    }
    close(fd);
    return ok;
}

const Template* Loader::load(const Template& from, size_t pos, const std::string& name, const char* what) {
    auto refuse = [&](const std::string& why) {
        failAt(&from, pos, std::string(what) + " \"" + excerpt(name) + "\": " + why);
    };
    if (!from.is_file) refuse(std::string("only a template file can ") + (what[0] == 'i' ? "include" : "extend"));
    if (name.find('\0') != std::string::npos) refuse("no such file");
    if (from.depth >= limits_.max_include_depth)
        refuse("includes nested deeper than " + std::to_string(limits_.max_include_depth));
    std::string path = folderOf(from.name) + name;
    if (path.compare(0, 2, "./") == 0 && path.size() > 2) path.erase(0, 2);
    char* real = realpath(path.c_str(), nullptr);
    if (!real) refuse("no such file");
    std::string key = real;
    free(real);
    if (top_unresolved_) {
        // So that a file including the top one (or itself, at the top) finds it.
        Template* top = top_unresolved_;
        top_unresolved_ = nullptr;
        if (char* top_real = realpath(top->name.c_str(), nullptr)) {
            files_[top_real] = top;
            free(top_real);
        }
    }
    auto it = files_.find(key);
    if (it != files_.end()) return it->second;
    if (files_.size() >= kMaxFiles) refuse("more than " + std::to_string(kMaxFiles) + " files included");
    Template* t = adopt(path);
    t->is_file = true;
    std::string why;
    if (!readFile(key, &t->text, &why)) refuse(why);
    t->depth = from.depth + 1;
    files_[key] = t; // before its body: a file that includes itself finds it
    pending_.push_back(t);
    return t;
}

// A new template owned by the loader (failures point at it).
Template* Loader::adopt(const std::string& name) {
    owned_.push_back(std::make_unique<Template>());
    owned_.back()->name = name;
    return owned_.back().get();
}

void Loader::parseAll(Template* first) {
    pending_.push_back(first);
    while (!pending_.empty()) {
        Template* t = pending_.back();
        pending_.pop_back();
        parseTemplate(*t, *this, limits_);
    }
}

} // namespace parts
} // namespace tpl
