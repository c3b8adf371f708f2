#include "js/vmsystem.h"

#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>

#include "io/gpsposition.h"
#include "js/sharedmap.h"

VMSystem* VMSystem::getInstance() {
    static VMSystem instance;
    return &instance;
}

VMSystem::VMSystem() {
    // Scripts read the build's version from the shared store "System".
    SharedMap::get("System", true)->store("VERSION", "v1.0-668-g5472b4e");
}
VMSystem::~VMSystem() {}

float VMSystem::getDevicePrctUse(const char* path) {
    struct statvfs st;
    if (!path || statvfs(path, &st) != 0) return 0.0f;
    float b = float(st.f_frsize ? st.f_frsize : st.f_bsize);
    float t = float(st.f_blocks) * b;
    float f = float(st.f_bfree) * b;
    if (t <= 0.0f) return 0.0f;
    return 100.0f * (t - f) / t;
}

void VMSystem::attachGPSDevice(const char* device, int baud) {
    if (baud != 4800 && baud != 9600 && baud != 19200 && baud != 38400) {
        fprintf(stderr, "%s GPS baudrate [%d] not supported, ignored.\n", "void VMSystem::attachGPSDevice(char*, int)",
                baud);
        fflush(stderr);
        return;
    }
    if (!device) return;
    // The serial GPS receiver joins with the I/O subsystem.
    fprintf(stderr, "GPS receiver on %s not available in this build\n", device);
    fflush(stderr);
}

// ---------------------------------------------------------------------------
// Network interfaces

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::vector<VMNic*>* VMSystem::getNICs() {
    auto* list = new std::vector<VMNic*>();
    struct ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return list;
    for (struct ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if (strcmp(i->ifa_name, "lo") == 0) continue;
        char host[NI_MAXHOST];
        if (getnameinfo(i->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        auto* nic = new VMNic();
        nic->name = i->ifa_name;
        nic->address = host;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0) {
            struct ifreq req;
            memset(&req, 0, sizeof req);
            strncpy(req.ifr_name, i->ifa_name, IFNAMSIZ - 1);
            if (ioctl(fd, SIOCGIFHWADDR, &req) == 0) {
                memcpy(nic->hw_address, req.ifr_hwaddr.sa_data, 6);
                for (uint8_t byte : nic->hw_address)
                    if (byte) nic->has_hw_address = true;
            }
            close(fd);
        }
        char text[32];
        snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", nic->hw_address[0], nic->hw_address[1],
                 nic->hw_address[2], nic->hw_address[3], nic->hw_address[4], nic->hw_address[5]);
        nic->hw_address_text = text;
        list->push_back(nic);
    }
    freeifaddrs(ifs);
    return list;
}

bool VMSystem::hasGPS() { return false; }
bool VMSystem::hasValidNMEAFrames() { return false; }
GPSPosition* VMSystem::getGPSPosition() { return nullptr; }

// ---------------------------------------------------------------------------
// HTTP client

#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

#include "js/jstask.h"

namespace {
constexpr size_t kHttpBufferSize = 262144;
constexpr size_t kHttpMaxBody = 262142;

struct RecvBuffer {
    char* data;
    size_t used;
};

size_t recvChunk(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* rb = static_cast<RecvBuffer*>(user);
    size_t n = size * nmemb;
    if (rb->used + n > kHttpMaxBody) return 0;  // refuses the chunk: the transfer fails
    memcpy(rb->data + rb->used, ptr, n);
    rb->used += n;
    return n;
}

struct SendBuffer {
    const char* data;
    size_t length;
    size_t sent;
};

size_t sendChunk(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* sb = static_cast<SendBuffer*>(user);
    size_t n = std::min(size * nmemb, sb->length - sb->sent);
    memcpy(ptr, sb->data + sb->sent, n);
    sb->sent += n;
    return n;
}

// Transfers started by a task end when the task is asked to stop.
int abortOnKill(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    JSTask* task = JSTask::current();
    return task && task->hasKillPending() ? 1 : 0;
}

void curlInitOnce() {
    static bool done = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)done;
}
} // namespace

char* VMSystem::performHTTPRequest(const char* url, const char* body, long timeout_s, long* length) {
    static const char* kWho = "char* VMSystem::performHTTPRequest(char*, char*, long int, long int*)";
    curlInitOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    RecvBuffer rb{static_cast<char*>(malloc(kHttpBufferSize)), 0};
    if (!rb.data) {
        curl_easy_cleanup(curl);
        return nullptr;
    }
    struct curl_slist* headers = curl_slist_append(nullptr, "User-Agent: RIREZO 1.0");
    curl_easy_setopt(curl, CURLOPT_URL, url);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, recvChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rb);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortOnKill);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        fprintf(stderr, "%s error: unable to request data from [%s]\n", kWho, url);
        fprintf(stderr, "%s\n", curl_easy_strerror(rc));
        free(rb.data);
        return nullptr;
    }
    if (status != 200) {
        free(rb.data);
        return nullptr;
    }
    rb.data[rb.used] = '\0';
    if (length) *length = long(rb.used);
    return rb.data;
}

bool VMSystem::performHTTPUpload(const char* url, const char* data, size_t length) {
    static const char* kWho = "bool VMSystem::performHTTPUpload(char*, char*, size_t)";
    curlInitOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    RecvBuffer rb{static_cast<char*>(malloc(kHttpBufferSize)), 0};
    if (!rb.data) {
        curl_easy_cleanup(curl);
        return false;
    }
    SendBuffer sb{data, length, 0};
    struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "User-Agent: RIREZO 1.0");
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, sendChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &sb);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, recvChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rb);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(length));
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortOnKill);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    bool ok = false;
    if (rc != CURLE_OK) {
        fprintf(stderr, "%s error: unable to submit data to [%s]\n", kWho, url);
        fprintf(stderr, "%s\n", curl_easy_strerror(rc));
    } else {
        rb.data[rb.used] = '\0';
        if (status == 200) {
            ok = true;
        } else {
            fprintf(stderr, "%s error: unable to submit data to [%s]\n", kWho, url);
            fprintf(stderr, "%s HTTP response code was %ld\n", kWho, status);
            if (rb.used > 0) fprintf(stderr, "%s HTTP received string was %s\n", kWho, rb.data);
        }
    }
    free(rb.data);
    return ok;
}
