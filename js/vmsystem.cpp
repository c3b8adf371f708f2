#include "js/vmsystem.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/gpsposition.h"
#include "base/shared_store.h"
#include "base/url_mask.h"
#include "fsm/fsm_rep.h"
#include "io/gps_device.h"
#include "io/transfers.h"
#include "js/jstask.h"
#include "js/plugin_host.h"
#include "js/state_script_tasks.h"
#include "radio/devices.h"
#include "radio/iq_queue.h"
#include "radio/streamhubs.h"

VMSystem* VMSystem::getInstance() {
    static VMSystem instance;
    return &instance;
}

VMSystem::VMSystem() {
    // The receiver registries exist from the first step of start-up.
    StreamHubs::getInstance();
    Devices::getInstance();
    IQQueues::getInstance();
    FsmRep::getInstance();
    installStateScriptTasks();
    // Captured blocks carry the attached GPS receiver's position.
    RadioDevice::setPositionSource(this);
    // Scripts read the build's version from the shared store "System".
    SharedStores::get("System", true)->store("VERSION", "v1.0-668-g5472b4e");
}
VMSystem::~VMSystem() {
    RadioDevice::setPositionSource(nullptr);
    // At exit the receiver is left running, not stopped: its reference moves
    // to storage that is never destroyed.
    alignas(std::shared_ptr<GPSDevice>) static unsigned char keep[sizeof(std::shared_ptr<GPSDevice>)];
    std::lock_guard<std::mutex> lock(gps_mutex_);
    if (gps_) new (keep) std::shared_ptr<GPSDevice>(std::move(gps_));
}

bool VMSystem::loadPluginLib(const std::string& directory, const std::string& name) {
    PluginHost* host = plugin_host_;
    return host && host->loadLibrary(directory, name);
}

std::string VMSystem::getWebRoot() {
    std::lock_guard<std::mutex> lock(web_mutex_);
    return web_root_;
}

bool VMSystem::setWebRoot(const std::string& path) {
    std::lock_guard<std::mutex> lock(web_mutex_);
    if (web_root_held_) return false;
    web_root_ = path;
    return true;
}

void VMSystem::holdWebRoot(bool held) {
    std::lock_guard<std::mutex> lock(web_mutex_);
    web_root_held_ = held;
}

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
    speed_t speed = baud == 4800 ? B4800 : baud == 9600 ? B9600 : baud == 19200 ? B19200 : B38400;
    // The old receiver stops before the next opens; a reader still holding
    // it ends its life.
    std::shared_ptr<GPSDevice> old;
    {
        std::lock_guard<std::mutex> lock(gps_mutex_);
        old.swap(gps_);
    }
    old.reset();
    auto next = std::make_shared<GPSDevice>(device, unsigned(speed));
    {
        std::lock_guard<std::mutex> lock(gps_mutex_);
        old.swap(gps_);  // one attached meanwhile by another task
        gps_ = std::move(next);
    }
}

std::shared_ptr<GPSDevice> VMSystem::currentGPS() {
    std::lock_guard<std::mutex> lock(gps_mutex_);
    return gps_;
}

// ---------------------------------------------------------------------------
// Network interfaces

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

bool VMSystem::hasGPS() {
    auto gps = currentGPS();
    return gps && gps->isRunning();
}

bool VMSystem::hasValidNMEAFrames() {
    auto gps = currentGPS();
    return gps && gps->isRunning() && gps->hasReceivedValidNMEA();
}

GPSPosition* VMSystem::getGPSPosition() {
    auto gps = currentGPS();
    return gps ? gps->getPosition() : nullptr;
}

// ---------------------------------------------------------------------------
// HTTP client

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

} // namespace

namespace {

// One transfer: the handle, its headers and the receive buffer, with the
// options every request of the system shares.
struct Transfer {
    CURL* curl = nullptr;
    struct curl_slist* headers = nullptr;
    RecvBuffer rb{nullptr, 0};
    long status = 0;

    Transfer(const char* url, std::initializer_list<const char*> header_lines) {
        transfers::curlInitOnce();
        curl = curl_easy_init();
        rb.data = static_cast<char*>(malloc(kHttpBufferSize));
        if (!curl || !rb.data) return;
        for (const char* h : header_lines) headers = curl_slist_append(headers, h);
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, recvChunk);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rb);
        curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Transfers started by a script end when it is asked to stop.
        transfers::abortWhenStopped(curl, currentStop());
    }
    ~Transfer() {
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
        free(rb.data);
    }
    bool ready() const { return curl && rb.data; }
    CURLcode perform() {
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK) rb.data[rb.used] = '\0';
        return rc;
    }
    // Hands the received body over to the caller.
    char* takeBody() {
        char* body = rb.data;
        rb.data = nullptr;
        return body;
    }
};

} // namespace

char* VMSystem::performHTTPRequest(const char* url, const char* body, long timeout_s, long* length) {
    static const char* kWho = "char* VMSystem::performHTTPRequest(char*, char*, long int, long int*)";
    Transfer t(url, {"User-Agent: RIREZO 1.0"});
    if (!t.ready()) return nullptr;
    if (body) curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(t.curl, CURLOPT_TIMEOUT, timeout_s);
    CURLcode rc = t.perform();
    if (rc != CURLE_OK) {
        fprintf(stderr, "%s error: unable to request data from [%s]\n", kWho, maskUrlCredentials(url).c_str());
        fprintf(stderr, "%s\n", curl_easy_strerror(rc));
        return nullptr;
    }
    if (t.status != 200) return nullptr;
    if (length) *length = long(t.rb.used);
    return t.takeBody();
}

bool VMSystem::performHTTPUpload(const char* url, const char* data, size_t length) {
    static const char* kWho = "bool VMSystem::performHTTPUpload(char*, char*, size_t)";
    Transfer t(url, {"Expect:", "User-Agent: RIREZO 1.0"});
    if (!t.ready()) return false;
    SendBuffer sb{data, length, 0};
    curl_easy_setopt(t.curl, CURLOPT_POST, 1L);
    curl_easy_setopt(t.curl, CURLOPT_READFUNCTION, sendChunk);
    curl_easy_setopt(t.curl, CURLOPT_READDATA, &sb);
    curl_easy_setopt(t.curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(length));
    curl_easy_setopt(t.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(t.curl, CURLOPT_VERBOSE, 0L);
    CURLcode rc = t.perform();
    long status = t.status;
    RecvBuffer& rb = t.rb;
    bool ok = false;
    if (rc != CURLE_OK) {
        fprintf(stderr, "%s error: unable to submit data to [%s]\n", kWho, maskUrlCredentials(url).c_str());
        fprintf(stderr, "%s\n", curl_easy_strerror(rc));
    } else {
        if (status == 200) {
            ok = true;
        } else {
            fprintf(stderr, "%s error: unable to submit data to [%s]\n", kWho, maskUrlCredentials(url).c_str());
            fprintf(stderr, "%s HTTP response code was %ld\n", kWho, status);
            if (rb.used > 0) fprintf(stderr, "%s HTTP received string was %s\n", kWho, rb.data);
        }
    }
    return ok;
}
