/*
 * Offers one process-wide object for file system usage, network interfaces, HTTP transfers, the
 * web root, plug-in loading and the GPS receiver. Building it also brings the radio registries
 * into being and registers it as the position source of the radio devices. The web root and its
 * hold flag share one mutex, the receiver pointer has another. GPS queries copy that pointer under
 * the lock and then work without it, so a receiver replaced meanwhile lives until they finish.
 * HTTP calls block the calling thread and hand currentStop() to the transfer.
 */
#include "js/vmsystem.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/gpsposition.h"
#include "base/log_limit.h"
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

// The local static is built on the first call, once even when several threads arrive together.
// Nothing the constructor calls may come back here, because re-entering the initialisation of a
// local static is undefined behaviour.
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
    // Withdraws the pointer registered by the constructor before gps_ and its mutex go away.
    RadioDevice::setPositionSource(nullptr);
    // At exit the receiver is left running, not stopped: its reference moves
    // to storage that is never destroyed.
    alignas(std::shared_ptr<GPSDevice>) static unsigned char keep[sizeof(std::shared_ptr<GPSDevice>)];
    std::lock_guard<std::mutex> lock(gps_mutex_);
    // No destructor runs for the pointer built in the static bytes, so its reference keeps the
    // count above zero and the receiver outlives this object. The move leaves gps_ null, so
    // destroying the member releases nothing.
    if (gps_) new (keep) std::shared_ptr<GPSDevice>(std::move(gps_));
}

bool VMSystem::loadPluginLib(const std::string& directory, const std::string& name) {
    // Loaded once, so the null test and the call see the same pointer even if setPluginHost() runs
    // in between.
    PluginHost* host = plugin_host_;
    return host && host->loadLibrary(directory, name);
}

std::string VMSystem::getWebRoot() {
    std::lock_guard<std::mutex> lock(web_mutex_);
    return web_root_;
}

bool VMSystem::setWebRoot(const std::string& path) {
    std::lock_guard<std::mutex> lock(web_mutex_);
    // The flag is tested under the same lock that guards the write, so a hold cannot slip in
    // between. A refused path is not remembered; the caller has to set it again after the release.
    if (web_root_held_) return false;
    web_root_ = path;
    return true;
}

void VMSystem::holdWebRoot(bool held) {
    std::lock_guard<std::mutex> lock(web_mutex_);
    // A flag, not a count: one holdWebRoot(false) ends the hold however many calls set it.
    web_root_held_ = held;
}

float VMSystem::getDevicePrctUse(const char* path) {
    struct statvfs st;
    if (!path || statvfs(path, &st) != 0) return 0.0f;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    float b = float(st.f_frsize ? st.f_frsize : st.f_bsize);
    float t = float(st.f_blocks) * b;
    float f = float(st.f_bfree) * b;
    // A file system that reports no blocks would otherwise give 0/0. For 1000 blocks of 4096 bytes
    // with 250 free, t is 4096000 and f is 1024000, which gives 75.
    if (t <= 0.0f) return 0.0f;
    return 100.0f * (t - f) / t;
}

void VMSystem::attachGPSDevice(const char* device, int baud) {
    // A bad rate here and a null device below both return before the swap, so a receiver already
    // attached stays in place.
    if (baud != 4800 && baud != 9600 && baud != 19200 && baud != 38400) {
        TAVEX_LOG_LIMITED_FOR(stderr, std::to_string(baud), "%s GPS baudrate [%d] not supported, ignored.\n",
                              "void VMSystem::attachGPSDevice(char*, int)", baud);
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
    // Released outside the lock, so queries need not wait for the receiver to shut down. Until the
    // second swap gps_ is normally null and they report no GPS.
    old.reset();
    auto next = std::make_shared<GPSDevice>(device, unsigned(speed));
    {
        std::lock_guard<std::mutex> lock(gps_mutex_);
        // old outlives the inner scope, so a receiver displaced here is also released without the
        // mutex held.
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
    // Failure gives an empty list, not null.
    if (getifaddrs(&ifs) != 0) return list;
    for (struct ifaddrs* i = ifs; i; i = i->ifa_next) {
        // There is one node per address, so an interface with two IPv4 addresses gives two entries
        // of the same name. Nodes may also carry no address or one of another family.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if (strcmp(i->ifa_name, "lo") == 0) continue;
        char host[NI_MAXHOST];
        // NI_NUMERICHOST only formats the address; no name lookup takes place.
        if (getnameinfo(i->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        auto* nic = new VMNic();
        nic->name = i->ifa_name;
        nic->address = host;
        // The socket is just a handle for the ioctl and sends nothing. If either fails, hw_address
        // keeps its zeros, has_hw_address stays false and the text reads 00:00:00:00:00:00.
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

char* VMSystem::performHTTPRequest(const char* url, const char* body, long timeout_s, long* length,
                                   long* status) {
    static const char* kWho = "char* VMSystem::performHTTPRequest(char*, char*, long int, long int*)";
    // Set before the first return, so -1 also covers a null url and a failed transfer. *length is
    // written only on success and must not be read after a null result.
    if (status) *status = -1;
    if (!url) return nullptr;
    const std::string posted = body ? body : "";
    transfers::HttpOptions opt;
    opt.timeout_s = timeout_s;
    // The pointer decides, not the text: an empty but non-null body is still a POST. posted has to
    // live until the transfer returns.
    opt.post = body ? &posted : nullptr;
    transfers::HttpResult r;
    // Transfers started by a script end when it is asked to stop.
    if (!transfers::httpTransfer(url, opt, r, currentStop())) {
        if (!r.error.empty()) {
            fprintf(stderr, "%s error: unable to request data from [%s]\n", kWho, maskUrlCredentials(url).c_str());
            fputs(r.error.c_str(), stderr);
        }
        return nullptr;
    }
    if (status) *status = r.code;
    if (!r.has_response) return nullptr;
    // The extra byte holds the terminator, so an empty answer becomes an empty string rather than
    // null. *length leaves the terminator out and is the only true size when the body contains
    // zero bytes.
    char* out = static_cast<char*>(malloc(r.response.size() + 1));
    if (!out) return nullptr;
    memcpy(out, r.response.data(), r.response.size());
    out[r.response.size()] = '\0';
    if (length) *length = long(r.response.size());
    return out;
}

bool VMSystem::performHTTPUpload(const char* url, const char* data, size_t length) {
    static const char* kWho = "bool VMSystem::performHTTPUpload(char*, char*, size_t)";
    if (!url) return false;
    transfers::HttpOptions opt;
    opt.upload = data ? data : "";
    // Null data becomes an upload of 0 bytes, whatever length says.
    opt.upload_length = data ? length : 0;
    transfers::HttpResult r;
    if (!transfers::httpTransfer(url, opt, r, currentStop())) {
        if (!r.error.empty()) {
            fprintf(stderr, "%s error: unable to submit data to [%s]\n", kWho, maskUrlCredentials(url).c_str());
            fputs(r.error.c_str(), stderr);
        }
        return false;
    }
    // Only 200 counts; a 201 or 204 is logged and reported as false.
    if (r.code == 200) return true;
    fprintf(stderr, "%s error: unable to submit data to [%s]\n", kWho, maskUrlCredentials(url).c_str());
    fprintf(stderr, "%s HTTP response code was %ld\n", kWho, r.code);
    if (!r.response.empty()) fprintf(stderr, "%s HTTP received string was %s\n", kWho, r.response.c_str());
    return false;
}
