#include "io/gps_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "base/log_limit.h"
#include "io/gps_fix.h"

namespace {
// A script may retry a device that is not there in a loop: each device
// and failure is said, then counted.
LogLimit& openFailures() {
    static LogLimit failures(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);
    return failures;
}
} // namespace

GPSDevice::GPSDevice(const char* path, unsigned speed)
    : control_(new gps::threadControl()), parser_(new nmea::NMEAParser()) {
    control_->device = this;
    control_->parser = parser_;
    control_->path = path ? path : "";

    // O_NOCTTY: the line must never become the daemon's controlling terminal.
    fd_ = open(path, O_RDONLY | O_NOCTTY);
    if (fd_ < 0) {
        int e = errno;
        openFailures().printFor(stderr, std::string(path) + " open",
                                "\33[43m[ERROR]\33[0m GPS device %s: %i from open: %s\n", path, e, strerror(e));
        return;
    }
    if (tcgetattr(fd_, &tty_) != 0) {
        int e = errno;
        close(fd_);
        fd_ = 0;
        openFailures().printFor(stderr, std::string(path) + " tcgetattr",
                                "\33[43m[ERROR]\33[0m GPS device %s: %i from tcgetattr: %s\n", path, e,
                                strerror(e));
        return;
    }
    tty_.c_cflag &= ~(PARENB | CSTOPB | CRTSCTS);
    tty_.c_cflag &= ~CSIZE;
    tty_.c_cflag |= CS8 | CREAD | CLOCAL;
    tty_.c_cc[VTIME] = 10;
    tty_.c_cc[VMIN] = 0;
    cfsetispeed(&tty_, speed_t(speed));
    if (tcsetattr(fd_, TCSANOW, &tty_) != 0) {
        int e = errno;
        close(fd_);
        fd_ = 0;
        openFailures().printFor(stderr, std::string(path) + " tcsetattr",
                                "\33[43m[ERROR]\33[0m GPS device %s: %i from tcsetattr: %s\n", path, e,
                                strerror(e));
        return;
    }
    control_->fd = fd_;
    fprintf(stdout, "[INFO] GPS device %s successfully opened, starting NMEA parser...\n", path);
    fflush(stdout);
    // Running from here on, so the caller that opened it sees it running.
    control_->running = 1;
    thread_ = new std::thread(gps_communication_read_thread, control_);
}

GPSDevice::~GPSDevice() {
    if (thread_) {
        control_->stop = 1;
        thread_->join();
    }
    // Only an opened device has a reader; its descriptor may well be 0.
    if (thread_) {
        close(fd_);
        fprintf(stdout, "[INFO] GPS device stopped\n");
        fflush(stdout);
    }
    delete parser_;
    delete thread_;
    delete control_;
}

bool GPSDevice::isRunning() { return control_->running != 0; }

bool GPSDevice::hasReceivedValidNMEA() { return control_->validNMEA != 0; }

GPSPosition* GPSDevice::getPosition() {
    if (!control_->running) return nullptr;
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) return nullptr;
    auto* p = static_cast<GPSPosition*>(malloc(sizeof(GPSPosition)));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->locked = locked_ ? 1 : 0;
    p->latitude = latitude_;
    p->longitude = longitude_;
    p->altitude = altitude_;
    p->speed = speed_;
    p->travel_angle = travelAngle_;
    size_t n = timestamp_.size() < 254 ? timestamp_.size() : 254;
    memcpy(p->gps_time, timestamp_.data(), n);
    p->gps_time[n] = '\0';
    p->gps_time_s = locked_ ? gpsTime_ : 0;
    return p;
}

void GPSDevice::setLocked(bool locked) {
    std::lock_guard<std::mutex> hold(lock_);
    locked_ = locked;
}

void GPSDevice::setPosition(double latitude, double longitude, double altitude, double speed, double travelAngle,
                            const std::string& timestamp) {
    std::lock_guard<std::mutex> hold(lock_);
    latitude_ = latitude;
    longitude_ = longitude;
    altitude_ = altitude;
    speed_ = speed;
    travelAngle_ = travelAngle;
    timestamp_ = timestamp;
}

void GPSDevice::setGPSTime(int64_t t) {
    if (t == gpsTime_) return;  // only the reader thread writes it
    std::lock_guard<std::mutex> hold(lock_);
    gpsTime_ = t;
}

void GPSDevice::gps_communication_read_thread(gps::threadControl* c) {
    nmea::GPSService service(*c->parser);
    GPSDevice* dev = c->device;
    auto copyPosition = [&service, dev]() {
        const nmea::GPSFix& f = service.fix;
        if (f.locked() || f.hasEstimate())
            dev->setPosition(f.latitude, f.longitude, f.altitude, f.speed, f.travelAngle, f.timestamp.toString());
    };
    service.updateEvent += [&service, dev, copyPosition]() {
        copyPosition();
        dev->setGPSTime(service.fix.timestamp.getTime());
    };
    // The lock event comes before the update: a new lock takes the sentence's
    // position first, so no snapshot shows a lock at a stale position.
    service.lockEvent += [dev, copyPosition](bool locked) {
        if (locked) copyPosition();
        dev->setLocked(locked);
    };

    c->running = 1;
    c->validNMEA = 0;
    uint8_t buf[1025];
    while (!c->stop) {
        // Waiting in poll keeps stop prompt whatever the line's mode.
        struct pollfd pfd = {c->fd, POLLIN, 0};
        int r = poll(&pfd, 1, 100);
        if (r == 0) continue;
        ssize_t n = -1;
        if (r > 0 && (pfd.revents & POLLIN)) n = read(c->fd, buf, 1024);
        if (n > 0) {
            buf[n] = 0;
            try {
                const uint64_t before = c->parser->sentencesRead();
                c->parser->readBuffer(buf, uint32_t(n));
                // Only a sentence shows good input: the blank line a CR
                // makes on a line in canonical mode shows nothing.
                if (c->parser->sentencesRead() == before) continue;
                if (!c->validNMEA) {
                    c->validNMEA = 1;
                    fprintf(stdout, "[INFO] GPS sends NMEA Frames, ok.\n");
                    fflush(stdout);
                }
            } catch (nmea::NMEAParseError&) {
                c->validNMEA = 0;
            } catch (std::exception& e) {
                // Not the device's fault alone: logged, and reading goes on.
                c->validNMEA = 0;
                TAVEX_LOG_LIMITED_FOR(stderr, c->path, "[ERROR] GPS reader of %s: %s\n", c->path.c_str(), e.what());
            }
            continue;
        }
        // Silence, end of file or a vanished device.
        struct timespec ts = {0, 10 * 1000 * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    c->running = 0;
}
