// The request object of the server wrapper (see civet_request.h).
#include "system/civet_request.h"

#include <cstring>
#include <new>

// Joins one request's body, its place in the workers' pool and its parameters. Each body read goes
// through readBody and advances the shared body_ state, so bytes taken by one reader are gone for
// the next. Parameter lookups first have readFormBody store the form in form_, then search that
// copy and, failing that, the query string. The cap and cut reasons noted in body_ on the way
// decide the result readFormBody reports.
CivetRequest::~CivetRequest() {
    // Spelled out: what the handler kept may still count on the place.
    handler_data_.reset();
    place_.give();
}

bool CivetRequest::holdPlace(CivetAddressShares::Kind kind) {
    // The kind is not compared: a request holding a kBody place keeps it as such when asked for
    // another kind.
    if (place_.held()) return true;
    if (!workers_) return false;
    place_ = workers_->hold(conn_, kind);
    if (!place_.held()) return false;
    // The pool's ender flips this same mark when it gives the place up, so the body state shares
    // it.
    if (kind == CivetAddressShares::Kind::kBody) body_.place = place_.mark();
    return true;
}

int CivetRequest::readBody(void* buf, size_t len) {
    // Without its server (closed, or a connection of none), the defaults.
    static const CivetBodyPacer fallback(10000, 60000);
    return (bodies_ ? *bodies_ : fallback).read(body_, buf, len);
}

CivetRequest::FormBody CivetRequest::readFormBody() {
    if (!server_) return FormBody::kWhole;
    CivetBodyState& state = body_;
    mg_lock_connection(conn_);
    if (form_.empty()) {
        try {
            std::vector<char> data;
            char buf[2048];
            const mg_request_info* declared = mg_get_request_info(conn_);
            // A body declared longer than the cap is never read.
            if (declared && declared->content_length > (long long)kMaxParamBody) {
                state.over_param_cap = true;
                CivetBodyPacer::stop(state);
            }
            for (;;) {
                int r = readBody(buf, sizeof buf);
                if (r == 0) {
                    data.push_back('\0');
                    break;
                }
                // A body of exactly 2097152 bytes still passes; one byte more drops everything
                // collected.
                if (r < 0 || data.size() + size_t(r) > kMaxParamBody) {
                    if (r > 0) {
                        state.over_param_cap = true;
                        CivetBodyPacer::stop(state);
                    }
                    // The lone terminator makes form_ non-empty, so later calls do not read again
                    // and lookups see an empty body.
                    data.assign(1, '\0');
                    break;
                }
                data.insert(data.end(), buf, buf + r);
            }
            form_.swap(data);
        } catch (const std::bad_alloc&) {
            form_.clear();
        }
    }
    mg_unlock_connection(conn_);
    // Tested before the cuts, so a body over the cap is reported as too large even if a cut is
    // noted too.
    if (paramBodyTooLarge()) return FormBody::kTooLarge;
    if (state.cut == CivetBodyState::Cut::kTime) return FormBody::kTimedOut;
    if (state.cut == CivetBodyState::Cut::kPeer) return FormBody::kCut;
    if (state.cut == CivetBodyState::Cut::kMalformed) return FormBody::kMalformed;
    if (state.cut == CivetBodyState::Cut::kBusy) return FormBody::kBusy;
    return FormBody::kWhole;
}

bool CivetRequest::getParam(const char* name, std::string& dst, size_t occurrence) {
    if (!server_) return false;
    readFormBody();
    std::string body;
    const char* query = nullptr;
    mg_lock_connection(conn_);
    if (!form_.empty()) body = std::string(form_.data());
    const mg_request_info* ri = mg_get_request_info(conn_);
    if (ri) query = ri->query_string;
    mg_unlock_connection(conn_);

    // Occurrences count separately in each source: with body "a=1", query "a=2&a=3" and occurrence
    // 1, the result is "3".
    if (!body.empty() && getParam(body.data(), body.size(), name, dst, occurrence)) return true;
    if (query && getParam(query, strlen(query), name, dst, occurrence)) return true;
    return false;
}

bool CivetRequest::paramBodyTooLarge() const {
    const mg_request_info* ri = mg_get_request_info(conn_);
    // The flag covers chunked bodies, which declare no length.
    return body_.over_param_cap || (ri && ri->content_length > (long long)kMaxParamBody);
}

std::string CivetRequest::getPostData() {
    std::string out;
    char buf[2048];
    mg_lock_connection(conn_);
    for (;;) {
        int r = readBody(buf, sizeof buf);
        // A failed read ends the loop like the end of the body, so the text may be partial;
        // body().cut holds the reason.
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    mg_unlock_connection(conn_);
    return out;
}

bool CivetRequest::getParam(const char* data, size_t length, const char* name, std::string& dst, size_t occurrence) {
    if (!data || !name) {
        dst.clear();
        return false;
    }
    std::vector<char> buf(256);
    for (;;) {
        int r = mg_get_var2(data, length, name, buf.data(), buf.size(), occurrence);
        if (r >= 0) {
            dst.assign(buf.data(), size_t(r));
            return true;
        }
        // -2 means the buffer was too small: a 300-character value fails at 256 and fits at 512.
        // Other negatives mean no such parameter.
        if (r != -2) break;
        buf.resize(buf.size() == 256 ? 512 : buf.size() * 2);
    }
    dst.clear();
    return false;
}
