// AIS message parser: "!AIVDM" sentences assembled into a six-bit payload,
// read into one plain record per message type. Free functions over caller
// structures with integer result codes; no allocation, no lock.
#pragma once

#include <cstdint>

struct sixbit {
    char bits[256];        // armoured payload, NUL-terminated, at most 255 characters
    int pos;               // next payload character not yet taken
    uint8_t remainder;     // unread bits of the last character taken
    uint8_t remainder_bits;
};

struct timetag {
    int month, day, hours, minutes;
};

struct ais_state {
    uint8_t msgid;
    uint32_t sequence;
    uint32_t total;
    int32_t num;
    char channel;
    sixbit six_state;
};

struct aismsg_1 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t nav_status;
    int8_t rot;
    int32_t sog;
    uint8_t pos_acc;
    int64_t longitude;
    int64_t latitude;
    int32_t cog;
    int32_t true_heading;
    uint8_t utc_sec;
    uint8_t regional;
    uint8_t spare;
    uint8_t raim;
    uint8_t sync_state;
    uint8_t slot_timeout;
    int32_t sub_message;
};
using aismsg_2 = aismsg_1;

struct aismsg_3 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t nav_status;
    int8_t rot;
    int32_t sog;
    uint8_t pos_acc;
    int64_t longitude;
    int64_t latitude;
    int32_t cog;
    int32_t true_heading;
    uint8_t utc_sec;
    uint8_t regional;
    uint8_t spare;
    uint8_t raim;
    uint8_t sync_state;
    int32_t slot_increment;
    uint8_t num_slots;
    uint8_t keep;
};

struct aismsg_5 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t version;
    uint64_t imo;
    char callsign[8];
    char name[21];
    uint8_t ship_type;
    int32_t dim_bow;
    int32_t dim_stern;
    uint8_t dim_port;
    uint8_t dim_starboard;
    uint8_t pos_type;
    uint64_t eta;
    uint8_t draught;
    char dest[21];
    uint8_t dte;
    uint8_t spare;
};

struct aismsg_18 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t regional1;
    int32_t sog;
    uint8_t pos_acc;
    int64_t longitude;
    int64_t latitude;
    int32_t cog;
    int32_t true_heading;
    uint8_t utc_sec;
    uint8_t regional2;
    uint8_t unit_flag;
    uint8_t display_flag;
    uint8_t dsc_flag;
    uint8_t band_flag;
    uint8_t msg22_flag;
    uint8_t mode_flag;
    uint8_t raim;
    uint8_t comm_state;
    uint8_t sotdma_sync_state;
    uint8_t sotdma_slot_timeout;
    int32_t sotdma_sub_message;
    uint8_t itdma_sync_state;
    int32_t itdma_slot_increment;
    uint8_t itdma_num_slots;
    uint8_t itdma_keep_flag;
};

struct aismsg_24 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t part_number;
    char name[21];
    uint8_t ship_type;
    char vendor_id[8];
    char callsign[8];
    int32_t dim_bow;
    int32_t dim_stern;
    uint8_t dim_port;
    uint8_t dim_starboard;
    uint8_t spare;
    uint8_t flags; // bit 0: part 0 parsed, bit 1: part 1 parsed
};

// ---- sentences ------------------------------------------------------------
char* find_nmea_start(char* s);
char* nmea_next_field(char* p);
int nmea_uint(char* p);
void nmea_copy_field(char* dst, char* src, int max);
// 0 match, 1 checksum digits not hexadecimal, 2 anything else wrong.
int check_nmea_checksum(char* s, unsigned char* sum);
int nmea_checksum(char* s, unsigned char* sum);
int ahextobin(char* p);

// ---- payload reader ---------------------------------------------------------
void init_6bit(sixbit* state);
uint64_t get_6bit(sixbit* state, short n);
int sixbit_length(sixbit* state);
int binfrom6bit(char c);
int binto6bit(char v);
char ais2ascii(char v);
// Month (4 bits), day (5), hour (5), minute (6): 0, 1 for a null argument,
// 2 when fewer than 20 bits are left.
int get_timetag(sixbit* state, timetag* datetime);

// ---- assembly and parsing ------------------------------------------------------
// 0 message complete, 1 more fragments expected, 2 checksum, 3 not a VDM/VDO
// sentence, 4 missing field, 5 fragment out of order.
int assemble_vdm(ais_state* state, char* sentence);
// 0 ok, 1 null argument, 2 wrong payload length (24: 3 part number above 1).
int parse_ais_1(ais_state* state, aismsg_1* result);
int parse_ais_2(ais_state* state, aismsg_2* result);
int parse_ais_3(ais_state* state, aismsg_3* result);
int parse_ais_5(ais_state* state, aismsg_5* result);
int parse_ais_18(ais_state* state, aismsg_18* result);
int parse_ais_24(ais_state* state, aismsg_24* result);

// ---- positions (1/10 000 minute) ---------------------------------------------
void pos2ddd(long latitude, long longitude, double* lat_dd, double* long_ddd);
void pos2dmm(long latitude, long longitude, short* lat_dd, double* lat_min, short* long_ddd, double* long_min);
void conv_pos(long* latitude, long* longitude);
// 17- and 18-bit positions (1/10 minute) to 1/10 000 minute.
void conv_pos27(long* latitude, long* longitude);
void conv_sign(unsigned int mask, int* value);
