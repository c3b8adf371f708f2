// Mode S decoder: the table of aircraft heard and the updates scripts read.
#pragma once

#include <cstdint>

#include "decoders/modes_framer.h"
#include "base/sample_queue.h"

constexpr int kModesUpdateQueueMax = 50;
constexpr int64_t kModesStaleMs = 60000;  // silence after which an aircraft is removed
constexpr int64_t kModesCprPairUs = 1000000; // max age difference of an even/odd pair

// Update types; a change update is the or of the change bits.
enum : uint8_t {
    kUpdateNew = 0,
    kUpdatePosition = 1,
    kUpdateAltitude = 4,
    kUpdateSquawk = 8,
    kUpdateCallSign = 16,
    kUpdateRemoved = 99,
};

// One aircraft. Plain structure (malloc), linked most recently heard first.
struct aircraft {
    uint32_t address;      // 24-bit transmitter address
    char hexAddress[7];    // "%06X"
    char callSign[9];      // 8 characters and a zero byte; all zero until known
    int32_t altitude;      // feet
    int32_t speed;         // knots
    int32_t vrSign;
    int32_t verticalRate;
    int32_t track;         // degrees
    int64_t seen;          // ms since the Unix epoch of the last frame
    int64_t messages;      // frames taken
    int32_t squawk;        // identity code as a decimal number
    int32_t oddCprLat;
    int32_t oddCprLon;
    int32_t evenCprLat;
    int32_t evenCprLon;
    int32_t category;      // identification type code 1..4, 0 until known
    bool positionValid;
    double lat;            // degrees north
    double lon;            // degrees east
    int64_t oddCprTime;    // reply time, us since the Unix epoch, 0 before the first
    int64_t evenCprTime;
    aircraft* next;
};

// One update for the script. Plain structure (calloc); the popper frees it.
struct ADSBUpdate {
    uint32_t address;
    uint8_t updateType;    // kUpdateNew, or of change bits, kUpdateRemoved
    aircraft snapshot;     // the record as it stood; its `next` means nothing
};

class ModeSDecoder {
public:
    ModeSDecoder();
    ~ModeSDecoder();
    ModeSDecoder(const ModeSDecoder&) = delete;
    ModeSDecoder& operator=(const ModeSDecoder&) = delete;

    // Takes one frame (it stays the caller's); the aircraft touched, or null
    // when the frame failed its parity check or memory ran out. The frame's
    // reply time is its time; the clock's when it has none.
    aircraft* processReceivedData(const modesMessage* frame);
    // Removes aircraft silent for more than 60 s at `nowMs` (ms since the
    // Unix epoch; the clock when not given), queueing a removal update each.
    void removeStaleAircrafts();
    void removeStaleAircrafts(int64_t nowMs);

    bool hasMSG();
    // Oldest update or null; the caller frees it.
    ADSBUpdate* popMSG();
    // Updates lost because the queue was full when they were made.
    uint64_t droppedUpdates() const { return dropped_; }

    aircraft* createNewAircraft(uint32_t address);
    aircraft* findAircraft(uint32_t address);
    void decodeCPR(aircraft* a);

    // Replaces the wall clock (getTimeStamp) by `clock`; an empty one restores it.
    void setClock(ModesClock clock);

private:
    int64_t now() const;
    void queueUpdate(const aircraft* a, uint8_t type);

    ConsumerProducerQueue<ADSBUpdate*> updates_;
    int32_t parityRequired_ = 1;
    aircraft* head_ = nullptr;
    ModesClock clock_;
    uint64_t dropped_ = 0;
};

// CPR helpers (NZ = 15).
int cprModFunction(int a, int b);         // a mod b in 0..b-1
int cprNLFunction(double lat);            // longitude zones at a latitude, 1..59
int cprNFunction(double lat, int isOdd);  // max(NL - isOdd, 1)
double cprDlonFunction(double lat, int isOdd);

// Wall clock in ms since the Unix epoch.
int64_t mstime();

// Name of an extended-squitter message by type code and subtype.
const char* getMEDescription(int type, int subtype);
