// AIS message parser: sentence checks, fragment assembly, six-bit fields.
#include "decoders/ais_parser.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Sentences

char* find_nmea_start(char* s) {
    if (!s) return nullptr;
    for (; *s; s++)
        if (*s == '!' || *s == '$') return s;
    return nullptr;
}

char* nmea_next_field(char* p) {
    if (!p) return nullptr;
    for (; *p; p++)
        if (*p == ',' || *p == '*') return p + 1;
    return nullptr;
}

int nmea_uint(char* p) {
    int v = 0;
    if (!p) return 0;
    for (; *p && *p != ',' && *p != '*'; p++) v = v * 10 + (*p - 48);
    return v;
}

void nmea_copy_field(char* dst, char* src, int max) {
    int n = 0;
    if (src)
        for (; n < max && src[n] && src[n] != ',' && src[n] != '*'; n++) dst[n] = src[n];
    dst[n] = 0;
}

int ahextobin(char* p) {
    if (!p) return -1;
    const char c = *p;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int check_nmea_checksum(char* s, unsigned char* sum) {
    if (!s || !sum) return 2;
    char* p = find_nmea_start(s);
    if (!p) return 2;
    unsigned char x = 0;
    for (p++; *p && *p != '*'; p++) {
        if (*p == '!' || *p == '$') return 2;
        x = static_cast<unsigned char>(x ^ static_cast<unsigned char>(*p));
    }
    *sum = x;
    if (*p != '*') return 2;
    const int hi = ahextobin(p + 1);
    const int lo = hi < 0 ? -1 : ahextobin(p + 2);
    if (hi < 0 || lo < 0) return 1;
    return (hi * 16 + lo) == x ? 0 : 2;
}

int nmea_checksum(char* s, unsigned char* sum) {
    if (!s || !sum) return 1;
    char* p = find_nmea_start(s);
    if (!p) return 1;
    unsigned char x = 0;
    for (p++; *p && *p != '*'; p++) x = static_cast<unsigned char>(x ^ static_cast<unsigned char>(*p));
    *sum = x;
    return *p == '*' ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Payload reader

namespace {

// Outside the armoured alphabet the same arithmetic is kept to six bits.
int sixbitValue(char c) {
    int v = static_cast<unsigned char>(c) - 48;
    if (v > 40) v -= 8;
    return v & 63;
}

} // namespace

void init_6bit(sixbit* state) {
    state->bits[0] = 0;
    state->pos = 0;
    state->remainder = 0;
    state->remainder_bits = 0;
}

uint64_t get_6bit(sixbit* state, short n) {
    uint64_t result = 0;
    while (n > 0) {
        if (state->remainder_bits == 0) {
            if (state->pos >= int(sizeof(state->bits)) || state->bits[state->pos] == 0) return result;
            state->remainder = uint8_t(sixbitValue(state->bits[state->pos++]));
            state->remainder_bits = 6;
        }
        if (state->remainder_bits > n) {
            const int keep = state->remainder_bits - n;
            result = (result << n) | uint64_t(state->remainder >> keep);
            state->remainder = uint8_t(state->remainder & ((1u << keep) - 1));
            state->remainder_bits = uint8_t(keep);
            return result;
        }
        result = (result << state->remainder_bits) | state->remainder;
        n = short(n - state->remainder_bits);
        state->remainder = 0;
        state->remainder_bits = 0;
    }
    return result;
}

int sixbit_length(sixbit* state) {
    return int(strlen(state->bits + state->pos)) * 6 + state->remainder_bits;
}

int binfrom6bit(char c) {
    const int code = static_cast<unsigned char>(c);
    if (code < 48 || code > 119 || (code >= 88 && code <= 95)) return -1;
    return code < 96 ? code - 48 : code - 56;
}

int binto6bit(char v) {
    if (v < 0 || v > 63) return -1;
    return v < 40 ? v + 48 : v + 56;
}

char ais2ascii(char v) {
    v = char(v & 63);
    return char(v >= 32 ? v : v + 64);
}

int get_timetag(sixbit* state, timetag* datetime) {
    if (!state || !datetime) return 1;
    if (sixbit_length(state) < 20) return 2;
    datetime->month = int(get_6bit(state, 4));
    datetime->day = int(get_6bit(state, 5));
    datetime->hours = int(get_6bit(state, 5));
    datetime->minutes = int(get_6bit(state, 6));
    return 0;
}

// ---------------------------------------------------------------------------
// Assembly

int assemble_vdm(ais_state* state, char* sentence) {
    if (!state || !sentence) return 3;
    char* p = find_nmea_start(sentence);
    if (!p || strlen(p) < 6 || !(strncmp(p + 3, "VDM", 3) == 0 || strncmp(p + 3, "VDO", 3) == 0)) return 3;
    unsigned char sum = 0;
    if (check_nmea_checksum(p, &sum) != 0) return 2;

    char* f = nmea_next_field(p);
    if (!f) return 4;
    const uint32_t total = uint32_t(nmea_uint(f));
    if (!(f = nmea_next_field(f))) return 4;
    const int32_t num = nmea_uint(f);
    if (!(f = nmea_next_field(f))) return 4;
    const uint32_t sequence = uint32_t(nmea_uint(f));
    if (!(f = nmea_next_field(f))) return 4;
    const char channel = (*f == ',' || *f == '*') ? 0 : *f;

    if (state->total != 0) {
        if (sequence != state->sequence || num != state->num + 1 || channel != state->channel) {
            state->sequence = 0;
            state->total = 0;
            state->num = 0;
            return 5;
        }
        state->num = num;
    } else {
        if (num != 1) return 5;
        state->num = 1;
        state->total = total;
        state->sequence = sequence;
        state->channel = channel;
        init_6bit(&state->six_state);
    }

    if (!(f = nmea_next_field(f))) return 4;
    const int have = int(strlen(state->six_state.bits));
    nmea_copy_field(state->six_state.bits + have, f, 255 - have);

    if (state->total != 0 && uint32_t(state->num) != state->total) return 1;
    state->sequence = 0;
    state->total = 0;
    state->num = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

int payloadChars(ais_state* state) { return int(strlen(state->six_state.bits)); }

int64_t twos(uint64_t v, int width) {
    const uint64_t top = uint64_t(1) << (width - 1);
    return (v & top) ? int64_t(v) - int64_t(top << 1) : int64_t(v);
}

void text(sixbit* s, char* out, int n) {
    for (int k = 0; k < n; k++) out[k] = ais2ascii(char(get_6bit(s, 6)));
    out[n] = 0;
}

template <typename R>
void positionHead(sixbit* s, R* r) {
    r->nav_status = uint8_t(get_6bit(s, 4));
    r->rot = int8_t(twos(get_6bit(s, 8), 8));
    r->sog = int32_t(get_6bit(s, 10));
    r->pos_acc = uint8_t(get_6bit(s, 1));
    r->longitude = twos(get_6bit(s, 28), 28);
    r->latitude = twos(get_6bit(s, 27), 27);
    r->cog = int32_t(get_6bit(s, 12));
    r->true_heading = int32_t(get_6bit(s, 9));
    r->utc_sec = uint8_t(get_6bit(s, 6));
    r->regional = uint8_t(get_6bit(s, 4));
    r->spare = uint8_t(get_6bit(s, 1));
    r->raim = uint8_t(get_6bit(s, 1));
    r->sync_state = uint8_t(get_6bit(s, 2));
}

template <typename R>
int header(ais_state* state, R* result) {
    memset(result, 0, sizeof(*result));
    result->msgid = state->msgid;
    result->repeat = uint8_t(get_6bit(&state->six_state, 2));
    result->userid = get_6bit(&state->six_state, 30);
    return 0;
}

} // namespace

int parse_ais_1(ais_state* state, aismsg_1* result) {
    if (!state || !result) return 1;
    if (payloadChars(state) != 28) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    positionHead(s, result);
    result->slot_timeout = uint8_t(get_6bit(s, 3));
    result->sub_message = int32_t(get_6bit(s, 14));
    return 0;
}

int parse_ais_2(ais_state* state, aismsg_2* result) { return parse_ais_1(state, result); }

int parse_ais_3(ais_state* state, aismsg_3* result) {
    if (!state || !result) return 1;
    if (payloadChars(state) != 28) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    positionHead(s, result);
    result->slot_increment = int32_t(get_6bit(s, 13));
    result->num_slots = uint8_t(get_6bit(s, 3));
    result->keep = uint8_t(get_6bit(s, 1));
    return 0;
}

int parse_ais_5(ais_state* state, aismsg_5* result) {
    if (!state || !result) return 1;
    if (payloadChars(state) != 71) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->version = uint8_t(get_6bit(s, 2));
    result->imo = get_6bit(s, 30);
    text(s, result->callsign, 7);
    text(s, result->name, 20);
    result->ship_type = uint8_t(get_6bit(s, 8));
    result->dim_bow = int32_t(get_6bit(s, 9));
    result->dim_stern = int32_t(get_6bit(s, 9));
    result->dim_port = uint8_t(get_6bit(s, 6));
    result->dim_starboard = uint8_t(get_6bit(s, 6));
    result->pos_type = uint8_t(get_6bit(s, 4));
    result->eta = get_6bit(s, 20);
    result->draught = uint8_t(get_6bit(s, 8));
    text(s, result->dest, 20);
    result->dte = uint8_t(get_6bit(s, 1));
    result->spare = uint8_t(get_6bit(s, 1));
    return 0;
}

int parse_ais_18(ais_state* state, aismsg_18* result) {
    if (!state || !result) return 1;
    if (payloadChars(state) != 28) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->regional1 = uint8_t(get_6bit(s, 8));
    result->sog = int32_t(get_6bit(s, 10));
    result->pos_acc = uint8_t(get_6bit(s, 1));
    result->longitude = twos(get_6bit(s, 28), 28);
    result->latitude = twos(get_6bit(s, 27), 27);
    result->cog = int32_t(get_6bit(s, 12));
    result->true_heading = int32_t(get_6bit(s, 9));
    result->utc_sec = uint8_t(get_6bit(s, 6));
    result->regional2 = uint8_t(get_6bit(s, 2));
    result->unit_flag = uint8_t(get_6bit(s, 1));
    result->display_flag = uint8_t(get_6bit(s, 1));
    result->dsc_flag = uint8_t(get_6bit(s, 1));
    result->band_flag = uint8_t(get_6bit(s, 1));
    result->msg22_flag = uint8_t(get_6bit(s, 1));
    result->mode_flag = uint8_t(get_6bit(s, 1));
    result->raim = uint8_t(get_6bit(s, 1));
    result->comm_state = uint8_t(get_6bit(s, 1));
    if (result->comm_state == 0) {
        result->sotdma_sync_state = uint8_t(get_6bit(s, 2));
        result->sotdma_slot_timeout = uint8_t(get_6bit(s, 3));
        result->sotdma_sub_message = int32_t(get_6bit(s, 14));
    } else {
        result->itdma_sync_state = uint8_t(get_6bit(s, 2));
        result->itdma_slot_increment = int32_t(get_6bit(s, 13));
        result->itdma_num_slots = uint8_t(get_6bit(s, 3));
        result->itdma_keep_flag = uint8_t(get_6bit(s, 1));
    }
    return 0;
}

int parse_ais_24(ais_state* state, aismsg_24* result) {
    if (!state || !result) return 1;
    const int n = payloadChars(state);
    if (n != 27 && n != 28) return 2;
    sixbit* s = &state->six_state;
    result->msgid = state->msgid;
    result->repeat = uint8_t(get_6bit(s, 2));
    result->userid = get_6bit(s, 30);
    result->part_number = uint8_t(get_6bit(s, 2));
    if (result->part_number == 0) {
        text(s, result->name, 20);
        result->flags |= 1;
    } else if (result->part_number == 1) {
        result->ship_type = uint8_t(get_6bit(s, 8));
        text(s, result->vendor_id, 7);
        text(s, result->callsign, 7);
        result->dim_bow = int32_t(get_6bit(s, 9));
        result->dim_stern = int32_t(get_6bit(s, 9));
        result->dim_port = uint8_t(get_6bit(s, 6));
        result->dim_starboard = uint8_t(get_6bit(s, 6));
        result->spare = uint8_t(get_6bit(s, 6));
        result->flags |= 2;
    } else {
        return 3;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Positions

void pos2ddd(long latitude, long longitude, double* lat_dd, double* long_ddd) {
    *lat_dd = double(latitude / 600000) + double(latitude % 600000) / 600000.0;
    *long_ddd = double(longitude / 600000) + double(longitude % 600000) / 600000.0;
}

void pos2dmm(long latitude, long longitude, short* lat_dd, double* lat_min, short* long_ddd, double* long_min) {
    *lat_dd = short(latitude / 600000);
    *lat_min = double(labs(latitude % 600000)) / 10000.0;
    *long_ddd = short(longitude / 600000);
    *long_min = double(labs(longitude % 600000)) / 10000.0;
}

void conv_sign(unsigned int mask, int* value) {
    if (unsigned(*value) & mask) *value = int(long(*value) - 2 * long(mask));
}

void conv_pos(long* latitude, long* longitude) {
    if (*latitude & 0x4000000L) *latitude -= 0x8000000L;
    if (*longitude & 0x8000000L) *longitude -= 0x10000000L;
}

void conv_pos27(long* latitude, long* longitude) {
    if (*latitude & 0x10000L) *latitude -= 0x20000L;
    if (*longitude & 0x20000L) *longitude -= 0x40000L;
    *latitude *= 1000;
    *longitude *= 1000;
}
