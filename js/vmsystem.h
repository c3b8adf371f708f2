// Process-wide system services.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gpsposition.h"

class GPSDevice;
class PluginHost;

// One IPv4 network interface.
struct VMNic {
    bool has_hw_address = false;    // readable and not all zero
    uint8_t hw_address[6] = {0};
    std::string address;            // dotted IPv4 address
    std::string name;               // interface name
    std::string hw_address_text;    // "%02X:..:%02X"
};

class VMSystem : public PositionSource {
public:
    static VMSystem* getInstance();

    void setVerboseMode(bool on) { verbose_ = on; }
    bool getVerboseMode() const { return verbose_; }
    void setTimingMode(bool on) { timing_ = on; }
    bool getTimingMode() const { return timing_; }

    // Percentage of the file system holding path that is in use; 0 when unknown.
    float getDevicePrctUse(const char* path);

    // HTTP GET (POST when body is not null) with a whole-transfer time-out in
    // seconds; the malloc'ed, zero-terminated body of a 200 answer, or null.
    // *status (when given) is the answer's HTTP status, -1 without one.
    char* performHTTPRequest(const char* url, const char* body, long timeout_s, long* length,
                             long* status = nullptr);
    // Uploads length bytes of data; true when the server answered 200.
    bool performHTTPUpload(const char* url, const char* data, size_t length);

    // One entry per IPv4 address of every interface but "lo"; the caller
    // deletes the vector and its entries.
    std::vector<VMNic*>* getNICs();

    // The script web server's document root: the built-in one until one is
    // set. The server holds it while it runs, and changes are then refused.
    static constexpr const char* kBuiltInWebRoot = "/opt/kestro/web";
    std::string getWebRoot();
    bool setWebRoot(const std::string& path);
    void holdWebRoot(bool held);

    // The plug-in side, installed once before the first task starts; null
    // until then.
    void setPluginHost(PluginHost* host) { plugin_host_ = host; }
    PluginHost* getPluginHost() const { return plugin_host_; }
    // Loads directory + name + ".so" (no separator added) as plug-in library
    // `name`; false when there is no plug-in side or the library is refused.
    bool loadPluginLib(const std::string& directory, const std::string& name);

    int countGPU() const { return -1; }  // no GPU support in this system
    int setDefaultGPU(int) { return 0; }

    // GPS receiver on a serial device; rates other than 4800/9600/19200/38400
    // are refused.
    void attachGPSDevice(const char* device, int baud);
    bool hasGPS();
    bool hasValidNMEAFrames();
    // A snapshot the caller frees, or null when no receiver gives one.
    GPSPosition* getGPSPosition() override;

private:
    VMSystem();
    ~VMSystem();

    std::atomic<PluginHost*> plugin_host_{nullptr};
    bool verbose_ = true;
    bool timing_ = false;

    // The receiver is shared: a reader keeps the one it took alive while
    // another thread replaces it.
    std::shared_ptr<GPSDevice> currentGPS();
    std::mutex gps_mutex_;
    std::shared_ptr<GPSDevice> gps_;

    std::mutex web_mutex_;
    std::string web_root_ = kBuiltInWebRoot;
    bool web_root_held_ = false;
};
