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

// Types 4 and 11: base station report and UTC date response.
struct aismsg_4 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    int32_t utc_year;
    uint8_t utc_month;
    uint8_t utc_day;
    uint8_t utc_hour;
    uint8_t utc_minute;
    uint8_t utc_second;
    uint8_t pos_acc;
    int64_t longitude;
    int64_t latitude;
    uint8_t pos_type;
    int32_t spare;
    uint8_t raim;
    uint8_t sync_state;
    uint8_t slot_timeout;
    int32_t sub_message;
};
using aismsg_11 = aismsg_4;

// Type 6: addressed binary message; data holds the reader at the data bits.
struct aismsg_6 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t sequence;
    uint64_t destination;
    uint8_t retransmit;
    uint8_t spare;
    int32_t app_id;
    sixbit data;
};

// Types 7 and 13: binary and safety acknowledge.
struct aismsg_7 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare;
    uint64_t destid_1;
    uint8_t sequence_1;
    uint64_t destid_2;
    uint8_t sequence_2;
    uint64_t destid_3;
    uint8_t sequence_3;
    uint64_t destid_4;
    uint8_t sequence_4;
    uint8_t num_acks;
};
using aismsg_13 = aismsg_7;

// Type 8: broadcast binary message; data holds the reader at the data bits.
struct aismsg_8 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare;
    int32_t app_id;
    sixbit data;
};

// Type 9: search and rescue aircraft position.
struct aismsg_9 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    int32_t altitude;
    int32_t sog;
    uint8_t pos_acc;
    int64_t longitude;
    int64_t latitude;
    int32_t cog;
    uint8_t utc_sec;
    uint8_t regional;
    uint8_t dte;
    uint8_t spare;
    uint8_t assigned;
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

// Type 10: UTC date inquiry.
struct aismsg_10 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    uint64_t destination;
    uint8_t spare2;
};

// Type 12: addressed safety text.
struct aismsg_12 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t sequence;
    uint64_t destination;
    uint8_t retransmit;
    uint8_t spare;
    char message[157];
};

// Type 14: broadcast safety text.
struct aismsg_14 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare;
    char message[162];
};

// Type 15: interrogation, one station asked twice or two stations.
struct aismsg_15 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    uint64_t destid1;
    uint8_t msgid1_1;
    int32_t offset1_1;
    uint8_t spare2;
    uint8_t msgid1_2;
    int32_t offset1_2;
    uint8_t spare3;
    uint64_t destid2;
    uint8_t msgid2_1;
    int32_t offset2_1;
    uint8_t spare4;
    uint8_t num_reqs;
};

// Type 16: assigned mode command for one or two stations.
struct aismsg_16 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    uint64_t destid_a;
    int32_t offset_a;
    int32_t increment_a;
    uint64_t destid_b;
    int32_t offset_b;
    int32_t increment_b;
    uint8_t spare2;
    uint8_t num_cmds;
};

// Type 17: DGNSS broadcast; data holds the reader at the correction words.
struct aismsg_17 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    int64_t longitude;
    int64_t latitude;
    uint8_t spare2;
    uint8_t msg_type;
    int32_t station_id;
    int32_t z_count;
    uint8_t seq_num;
    uint8_t num_words;
    uint8_t health;
    sixbit data;
};

// Type 19: extended class B position report.
struct aismsg_19 {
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
    char name[21];
    uint8_t ship_type;
    int32_t dim_bow;
    int32_t dim_stern;
    uint8_t dim_port;
    uint8_t dim_starboard;
    uint8_t pos_type;
    uint8_t raim;
    uint8_t dte;
    uint8_t spare;
};

// Type 20: data link management, one to four reservations.
struct aismsg_20 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    int32_t offset1;
    uint8_t slots1;
    uint8_t timeout1;
    int32_t increment1;
    int32_t offset2;
    uint8_t slots2;
    uint8_t timeout2;
    int32_t increment2;
    int32_t offset3;
    uint8_t slots3;
    uint8_t timeout3;
    int32_t increment3;
    int32_t offset4;
    uint8_t slots4;
    uint8_t timeout4;
    int32_t increment4;
    uint8_t num_reservations;
};

// Type 21: aid to navigation report.
struct aismsg_21 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t aton_type;
    char name[21];
    uint8_t pos_acc;
    int64_t longitude;
    int64_t latitude;
    int32_t dim_bow;
    int32_t dim_stern;
    uint8_t dim_port;
    uint8_t dim_starboard;
    uint8_t pos_type;
    uint8_t utc_sec;
    uint8_t off_position;
    uint8_t regional;
    uint8_t raim;
    uint8_t virtual_aton;
    uint8_t assigned;
    uint8_t spare1;
    char name_ext[15];
};

// Type 22: channel management; corners or, when addressed, two stations.
struct aismsg_22 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    int32_t channel_a;
    int32_t channel_b;
    uint8_t txrx_mode;
    uint8_t power;
    int64_t NE_longitude;
    int64_t NE_latitude;
    int64_t SW_longitude;
    int64_t SW_latitude;
    uint64_t addressed_1;
    uint64_t addressed_2;
    uint8_t addressed;
    uint8_t bw_a;
    uint8_t bw_b;
    uint8_t tz_size;
    uint32_t spare2;
};

// Type 23: group assignment command.
struct aismsg_23 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t spare1;
    int64_t NE_longitude;
    int64_t NE_latitude;
    int64_t SW_longitude;
    int64_t SW_latitude;
    uint8_t station_type;
    uint8_t ship_type;
    uint32_t spare2;
    uint8_t txrx_mode;
    uint8_t report_interval;
    uint8_t quiet_time;
    uint8_t spare3;
};

// Type 27: long-range position report.
struct aismsg_27 {
    uint8_t msgid;
    uint8_t repeat;
    uint64_t userid;
    uint8_t pos_acc;
    uint8_t raim;
    uint8_t nav_status;
    int64_t longitude;
    int64_t latitude;
    int32_t sog;
    int32_t cog;
    uint8_t gnss_status;
    uint8_t spare;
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
int parse_ais_4(ais_state* state, aismsg_4* result);
int parse_ais_5(ais_state* state, aismsg_5* result);
int parse_ais_6(ais_state* state, aismsg_6* result);
int parse_ais_7(ais_state* state, aismsg_7* result);
int parse_ais_8(ais_state* state, aismsg_8* result);
int parse_ais_9(ais_state* state, aismsg_9* result);
int parse_ais_10(ais_state* state, aismsg_10* result);
int parse_ais_11(ais_state* state, aismsg_11* result);
int parse_ais_12(ais_state* state, aismsg_12* result);
int parse_ais_13(ais_state* state, aismsg_13* result);
int parse_ais_14(ais_state* state, aismsg_14* result);
int parse_ais_15(ais_state* state, aismsg_15* result);
int parse_ais_16(ais_state* state, aismsg_16* result);
int parse_ais_17(ais_state* state, aismsg_17* result);
int parse_ais_18(ais_state* state, aismsg_18* result);
int parse_ais_19(ais_state* state, aismsg_19* result);
int parse_ais_20(ais_state* state, aismsg_20* result);
int parse_ais_21(ais_state* state, aismsg_21* result);
int parse_ais_22(ais_state* state, aismsg_22* result);
int parse_ais_23(ais_state* state, aismsg_23* result);
int parse_ais_24(ais_state* state, aismsg_24* result);
int parse_ais_27(ais_state* state, aismsg_27* result);

// ---- positions (1/10 000 minute) ---------------------------------------------
void pos2ddd(long latitude, long longitude, double* lat_dd, double* long_ddd);
void pos2dmm(long latitude, long longitude, short* lat_dd, double* lat_min, short* long_ddd, double* long_min);
void conv_pos(long* latitude, long* longitude);
// 17- and 18-bit positions (1/10 minute) to 1/10 000 minute.
void conv_pos27(long* latitude, long* longitude);
void conv_sign(unsigned int mask, int* value);
