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

// Returns the character after the next ',' or '*', so an empty field comes back as a pointer to
// its own closing delimiter, and stepping on from there still moves by one field. As '*' counts as
// a delimiter, the step after the last data field lands on the checksum digits. Null in gives null
// out.
char* nmea_next_field(char* p) {
    if (!p) return nullptr;
    for (; *p; p++)
        if (*p == ',' || *p == '*') return p + 1;
    return nullptr;
}

// An empty or null field gives 0, which is how the blank sequence field of a one-sentence message
// reads.
int nmea_uint(char* p) {
    int v = 0;
    if (!p) return 0;
    for (; *p && *p != ',' && *p != '*'; p++) v = v * 10 + (*p - 48);
    return v;
}

// dst needs max + 1 bytes, because the terminator is written after up to max characters. A null
// src still leaves dst a valid empty string.
void nmea_copy_field(char* dst, char* src, int max) {
    int n = 0;
    if (src)
        for (; n < max && src[n] && src[n] != ',' && src[n] != '*'; n++) dst[n] = src[n];
    dst[n] = 0;
}

// The -1 for a character that is no hex digit also covers the string's terminator;
// check_nmea_checksum relies on that to stop in time.
int ahextobin(char* p) {
    if (!p) return -1;
    const char c = *p;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Returns 0 for a match, 1 when the characters after '*' are not two hex digits, 2 for the other
// failures. sum gets the computed XOR even when the comparison then fails, but not when a second
// start character ends the scan. For "!AB*03" the XOR is 0x41 ^ 0x42 = 0x03 and the digits give 0
// * 16 + 3, so the result is 0.
int check_nmea_checksum(char* s, unsigned char* sum) {
    if (!s || !sum) return 2;
    char* p = find_nmea_start(s);
    if (!p) return 2;
    unsigned char x = 0;
    for (p++; *p && *p != '*'; p++) {
        // A second start character means two sentences have run together, so the XOR would span
        // parts of both.
        if (*p == '!' || *p == '$') return 2;
        x = static_cast<unsigned char>(x ^ static_cast<unsigned char>(*p));
    }
    *sum = x;
    if (*p != '*') return 2;
    const int hi = ahextobin(p + 1);
    // The second digit is read only after a valid first one: if the string ends right after '*', p
    // + 2 is already beyond the terminator.
    const int lo = hi < 0 ? -1 : ahextobin(p + 2);
    if (hi < 0 || lo < 0) return 1;
    return (hi * 16 + lo) == x ? 0 : 2;
}

// Computes the XOR without comparing it: 0 says that a '*' was reached, not that the digits after
// it match. Unlike check_nmea_checksum, it runs on through a second start character.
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
    // The alphabet skips codes 88 to 95, hence the extra 8 above 40: 'W' is 87 - 48 = 39, while
    // 'w' is 119 - 48 = 71, less 8 = 63.
    int v = static_cast<unsigned char>(c) - 48;
    if (v > 40) v -= 8;
    return v & 63;
}

} // namespace

// A zero first byte is enough to empty the buffer, since the payload is handled as a C string. The
// read position and the leftover bits must be cleared with it, or the next message would start in
// the middle of a character.
void init_6bit(sixbit* state) {
    state->bits[0] = 0;
    state->pos = 0;
    state->remainder = 0;
    state->remainder_bits = 0;
}

// Takes the next n bits, MSB first, and moves the reader on; n may be up to 64. Bits of a
// character not yet asked for wait in remainder. Reading 8 bits of "1w" (values 1 and 63): the
// first character gives 1 and leaves n = 2, the second adds its top two bits, (1 << 2) | 3 = 7,
// and its low four bits, 15, stay for the next call.
uint64_t get_6bit(sixbit* state, short n) {
    uint64_t result = 0;
    while (n > 0) {
        if (state->remainder_bits == 0) {
            // At the end of the payload the bits gathered so far are returned without being
            // shifted up to n, and a read that finds none gives 0. There is no error result, so
            // the parsers check the length before they read.
            if (state->pos >= int(sizeof(state->bits)) || state->bits[state->pos] == 0) return result;
            state->remainder = uint8_t(sixbitValue(state->bits[state->pos++]));
            state->remainder_bits = 6;
        }
        // Strictly more than needed: split the character. When the counts are equal, the code
        // below uses it up whole, so that remainder_bits is 0 and the next read loads a new one.
        if (state->remainder_bits > n) {
            const int keep = state->remainder_bits - n;
            result = (result << n) | uint64_t(state->remainder >> keep);
            // The bits just handed out are masked off, because the next read ORs remainder in as
            // it is.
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

// Unread bits, not the payload's total: the count shrinks with each get_6bit and includes any fill
// bits in the last character.
int sixbit_length(sixbit* state) {
    return int(strlen(state->bits + state->pos)) * 6 + state->remainder_bits;
}

int binfrom6bit(char c) {
    const int code = static_cast<unsigned char>(c);
    // Stricter than sixbitValue: codes outside the alphabet, the gap from 88 to 95 included, are
    // refused instead of being folded into six bits.
    if (code < 48 || code > 119 || (code >= 88 && code <= 95)) return -1;
    return code < 96 ? code - 48 : code - 56;
}

int binto6bit(char v) {
    // char is unsigned on arm: negative values are the large ones there.
    if (static_cast<unsigned char>(v) > 63) return -1;
    // Inverse of binfrom6bit: 39 becomes 87 ('W') and 40 jumps the gap to 96 ('`').
    return v < 40 ? v + 48 : v + 56;
}

char ais2ascii(char v) {
    // Values 0 to 31 map to '@' through '_' and 32 to 63 stay as they are: 1 becomes 'A', 32 a
    // space. The mask keeps the result in range for larger inputs.
    v = char(v & 63);
    return char(v >= 32 ? v : v + 64);
}

int get_timetag(sixbit* state, timetag* datetime) {
    if (!state || !datetime) return 1;
    // The four fields take 4 + 5 + 5 + 6 = 20 bits. Testing before the first read leaves both the
    // reader and datetime untouched when the payload is too short.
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
    // Results: 0 message complete, 1 more sentences to come, 2 checksum failed, 3 not a VDM or VDO
    // sentence, 4 a field is missing, 5 out of sequence. After 0 the payload stays in six_state
    // with the reader at its start, ready for the type to be read and a parser to be called.
    if (!state || !sentence) return 3;
    char* p = find_nmea_start(sentence);
    // p + 3 skips the start character and the two-letter talker, so any talker is accepted. The
    // length test comes first so that the comparison has its three characters.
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
    // An empty channel field is stored as 0, so the sentences of a group must agree on a blank
    // channel too.
    const char channel = (*f == ',' || *f == '*') ? 0 : *f;

    // A nonzero total marks a group in progress. The next sentence must carry the same sequence
    // and channel and the number right after the last one; anything else abandons the group, and
    // this sentence with it, so assembly resumes at a sentence numbered 1.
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
        // Done for the first sentence alone: later ones append to the same buffer, and clearing it
        // there would lose the earlier part.
        init_6bit(&state->six_state);
    }

    if (!(f = nmea_next_field(f))) return 4;
    // The end of the text already held is where this fragment goes. Passing 255 - have keeps the
    // whole payload within 255 characters plus the terminator; what exceeds that is cut off.
    const int have = int(strlen(state->six_state.bits));
    nmea_copy_field(state->six_state.bits + have, f, 255 - have);

    // A total of 0, which an empty field also gives, counts as complete after one sentence.
    // Clearing total below is what lets the next call start a new message.
    if (state->total != 0 && uint32_t(state->num) != state->total) return 1;
    state->sequence = 0;
    state->total = 0;
    state->num = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Length of the whole payload, wherever the reader stands, so a parser can check it after the
// message type has been consumed.
int payloadChars(ais_state* state) { return int(strlen(state->six_state.bits)); }

// Sign-extends a width-bit field: in 8 bits, 127 stays 127, while 128 has the top bit set and
// becomes 128 - 256 = -128. v must have no bits above width, which holds for what get_6bit returns
// for that width.
int64_t twos(uint64_t v, int width) {
    const uint64_t top = uint64_t(1) << (width - 1);
    return (v & top) ? int64_t(v) - int64_t(top << 1) : int64_t(v);
}

// out needs n + 1 bytes. Padding is kept: a zero group becomes '@', and so does a read beyond the
// end, so the string is n characters long whatever the sender filled in.
void text(sixbit* s, char* out, int n) {
    for (int k = 0; k < n; k++) out[k] = ais2ascii(char(get_6bit(s, 6)));
    out[n] = 0;
}

// The 113 bits that types 1, 2 and 3 share, from bit 38 to bit 151. The reads are the message
// layout: each one moves the reader, so changing a width or the order shifts every field after it.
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

// Selector, then the state of either kind into its own fields.
template <typename R>
void commState(sixbit* s, R* r) {
    r->comm_state = uint8_t(get_6bit(s, 1));
    // Both forms take 19 bits after the selector, so the message length is the same either way.
    // The fields of the form not sent keep the 0 that header() gave them.
    if (r->comm_state == 0) {
        r->sotdma_sync_state = uint8_t(get_6bit(s, 2));
        r->sotdma_slot_timeout = uint8_t(get_6bit(s, 3));
        r->sotdma_sub_message = int32_t(get_6bit(s, 14));
    } else {
        r->itdma_sync_state = uint8_t(get_6bit(s, 2));
        r->itdma_slot_increment = int32_t(get_6bit(s, 13));
        r->itdma_num_slots = uint8_t(get_6bit(s, 3));
        r->itdma_keep_flag = uint8_t(get_6bit(s, 1));
    }
}

// Expects the six type bits to have been read already and their value stored in state->msgid; it
// takes the next 32 and leaves the reader at bit 38. The memset must come before any field is
// stored, and it is what makes absent optional fields read 0. It also requires the result types to
// stay plain data.
template <typename R>
int header(ais_state* state, R* result) {
    memset(result, 0, sizeof(*result));
    result->msgid = state->msgid;
    result->repeat = uint8_t(get_6bit(&state->six_state, 2));
    result->userid = get_6bit(&state->six_state, 30);
    return 0;
}

} // namespace

// Shares its return codes with the other parsers: 0 parsed, 1 null argument, 2 wrong payload
// length; in the last two cases neither the result nor the reader is touched. 28 characters are
// 168 bits: 38 of header, 113 of position and 17 read here. Parsing moves the reader, so a second
// call on the same state does not start at the same bit.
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

// Same layout as type 1; msgid is copied from the state, so the result still tells the two apart.
int parse_ais_2(ais_state* state, aismsg_2* result) { return parse_ais_1(state, result); }

int parse_ais_3(ais_state* state, aismsg_3* result) {
    if (!state || !result) return 1;
    if (payloadChars(state) != 28) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    positionHead(s, result);
    // These 17 bits take the place of type 1's slot_timeout and sub_message, which is why type 3
    // has its own parser.
    result->slot_increment = int32_t(get_6bit(s, 13));
    result->num_slots = uint8_t(get_6bit(s, 3));
    result->keep = uint8_t(get_6bit(s, 1));
    return 0;
}

int parse_ais_5(ais_state* state, aismsg_5* result) {
    if (!state || !result) return 1;
    // The fields end at bit 424, which takes 71 characters (426 bits); the last two bits are fill
    // and stay unread.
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
    // The fields above end at bit 148; the selector and its 19 bits complete the 168.
    commState(s, result);
    return 0;
}

// The message comes in two parts that are merged into one result, so nothing is cleared here: a
// memset would wipe the part parsed before. The caller must zero the struct before the first part,
// and it has to pair the parts by userid. Part 0 ends at bit 160 (27 characters), part 1 at bit
// 168 (28).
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
        // Bit 0 records the name part and bit 1 the other one, so flags == 3 means that both have
        // been stored, in whichever order they came.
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
        // For an unknown part number, msgid, repeat, userid and part_number have already been
        // overwritten, while flags and the fields of both parts are left alone.
        return 3;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Types not used by the receiver

namespace {

// Counted in whole characters, fill bits included, so it is a multiple of 6. Limits in the parsers
// below that are not multiples act as the next one: a minimum of 88 first admits 90.
int payloadBits(ais_state* state) { return 6 * payloadChars(state); }

// 18-bit longitude and 17-bit latitude in 1/10 minute, to 1/10 000 minute.
void shortPosition(sixbit* s, int64_t* longitude, int64_t* latitude) {
    *longitude = twos(get_6bit(s, 18), 18) * 1000;
    *latitude = twos(get_6bit(s, 17), 17) * 1000;
}

// Count of repeated groups of groupBits after headBits, clamped to 1..most.
int groups(int bits, int headBits, int groupBits, int most) {
    // Integer division drops an incomplete group: 108 bits with a head of 40 and groups of 32 give
    // 68 / 32 = 2, and the four bits left over are fill.
    const int n = (bits - headBits) / groupBits;
    return n < 1 ? 1 : (n > most ? most : n);
}

} // namespace

int parse_ais_4(ais_state* state, aismsg_4* result) {
    if (!state || !result) return 1;
    if (payloadBits(state) != 168) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->utc_year = int32_t(get_6bit(s, 14));
    result->utc_month = uint8_t(get_6bit(s, 4));
    result->utc_day = uint8_t(get_6bit(s, 5));
    result->utc_hour = uint8_t(get_6bit(s, 5));
    result->utc_minute = uint8_t(get_6bit(s, 6));
    result->utc_second = uint8_t(get_6bit(s, 6));
    result->pos_acc = uint8_t(get_6bit(s, 1));
    result->longitude = twos(get_6bit(s, 28), 28);
    result->latitude = twos(get_6bit(s, 27), 27);
    result->pos_type = uint8_t(get_6bit(s, 4));
    result->spare = int32_t(get_6bit(s, 10));
    result->raim = uint8_t(get_6bit(s, 1));
    result->sync_state = uint8_t(get_6bit(s, 2));
    result->slot_timeout = uint8_t(get_6bit(s, 3));
    result->sub_message = int32_t(get_6bit(s, 14));
    return 0;
}

// Type 11 has the layout of type 4 and differs in msgid alone.
int parse_ais_11(ais_state* state, aismsg_11* result) { return parse_ais_4(state, result); }

int parse_ais_6(ais_state* state, aismsg_6* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 88 || n > 1008) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->sequence = uint8_t(get_6bit(s, 2));
    result->destination = get_6bit(s, 30);
    result->retransmit = uint8_t(get_6bit(s, 1));
    result->spare = uint8_t(get_6bit(s, 1));
    result->app_id = int32_t(get_6bit(s, 16));
    // Hands over the reader as it stands, at bit 88, so the application data can be read on with
    // get_6bit. That is in the middle of a character: two of its bits are still waiting in
    // remainder, so data must not be re-read from the start of a character.
    result->data = *s;
    return 0;
}

int parse_ais_7(ais_state* state, aismsg_7* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 72 || n > 168) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare = uint8_t(get_6bit(s, 2));
    // 32 bits per acknowledgement; the fill bits never make one.
    result->num_acks = uint8_t(groups(n, 40, 32, 4));
    // Lets the loop fill numbered fields. The count is at most 4, the size of these tables;
    // entries beyond it keep the 0 from header().
    uint64_t* ids[] = {&result->destid_1, &result->destid_2, &result->destid_3, &result->destid_4};
    uint8_t* seqs[] = {&result->sequence_1, &result->sequence_2, &result->sequence_3, &result->sequence_4};
    for (int k = 0; k < result->num_acks; k++) {
        *ids[k] = get_6bit(s, 30);
        *seqs[k] = uint8_t(get_6bit(s, 2));
    }
    return 0;
}

int parse_ais_13(ais_state* state, aismsg_13* result) { return parse_ais_7(state, result); }

int parse_ais_8(ais_state* state, aismsg_8* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 56 || n > 1008) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare = uint8_t(get_6bit(s, 2));
    result->app_id = int32_t(get_6bit(s, 16));
    // Same handover as in type 6, here at bit 56, since this message has no sequence or
    // destination.
    result->data = *s;
    return 0;
}

int parse_ais_9(ais_state* state, aismsg_9* result) {
    if (!state || !result) return 1;
    if (payloadBits(state) != 168) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->altitude = int32_t(get_6bit(s, 12));
    result->sog = int32_t(get_6bit(s, 10));
    result->pos_acc = uint8_t(get_6bit(s, 1));
    result->longitude = twos(get_6bit(s, 28), 28);
    result->latitude = twos(get_6bit(s, 27), 27);
    result->cog = int32_t(get_6bit(s, 12));
    result->utc_sec = uint8_t(get_6bit(s, 6));
    result->regional = uint8_t(get_6bit(s, 8));
    result->dte = uint8_t(get_6bit(s, 1));
    result->spare = uint8_t(get_6bit(s, 3));
    result->assigned = uint8_t(get_6bit(s, 1));
    result->raim = uint8_t(get_6bit(s, 1));
    // The selector is at bit 148, as in type 18.
    commState(s, result);
    return 0;
}

int parse_ais_10(ais_state* state, aismsg_10* result) {
    if (!state || !result) return 1;
    if (payloadBits(state) != 72) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare1 = uint8_t(get_6bit(s, 2));
    result->destination = get_6bit(s, 30);
    result->spare2 = uint8_t(get_6bit(s, 2));
    return 0;
}

int parse_ais_12(ais_state* state, aismsg_12* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 72 || n > 1008) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->sequence = uint8_t(get_6bit(s, 2));
    result->destination = get_6bit(s, 30);
    result->retransmit = uint8_t(get_6bit(s, 1));
    result->spare = uint8_t(get_6bit(s, 1));
    // Text starts at bit 72, a character boundary. The longest payload, 1008 bits, gives (1008 -
    // 72) / 6 = 156 characters, so message needs at least 157 bytes.
    text(s, result->message, (n - 72) / 6);
    return 0;
}

int parse_ais_14(ais_state* state, aismsg_14* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 40 || n > 1008) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare = uint8_t(get_6bit(s, 2));
    // Text starts at bit 40, inside a character, and the division drops the tail that makes no
    // full letter: 1008 bits give 968 / 6 = 161 letters and a terminator. The shortest accepted
    // payload, 42 bits, gives an empty string.
    text(s, result->message, (n - 40) / 6);
    return 0;
}

int parse_ais_15(ais_state* state, aismsg_15* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 88 || n > 162) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    // The requests end at bits 88, 108 and 158; the fill bits never make one.
    result->num_reqs = uint8_t(n >= 158 ? 3 : (n >= 108 ? 2 : 1));
    result->spare1 = uint8_t(get_6bit(s, 2));
    result->destid1 = get_6bit(s, 30);
    result->msgid1_1 = uint8_t(get_6bit(s, 6));
    result->offset1_1 = int32_t(get_6bit(s, 12));
    // The fields of requests that were not sent stay 0 from header(), so num_reqs has to be
    // consulted to tell them from a request that holds zeros.
    if (result->num_reqs < 2) return 0;
    result->spare2 = uint8_t(get_6bit(s, 2));
    result->msgid1_2 = uint8_t(get_6bit(s, 6));
    result->offset1_2 = int32_t(get_6bit(s, 12));
    if (result->num_reqs < 3) return 0;
    result->spare3 = uint8_t(get_6bit(s, 2));
    result->destid2 = get_6bit(s, 30);
    result->msgid2_1 = uint8_t(get_6bit(s, 6));
    result->offset2_1 = int32_t(get_6bit(s, 12));
    result->spare4 = uint8_t(get_6bit(s, 2));
    return 0;
}

int parse_ais_16(ais_state* state, aismsg_16* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    // One command ends at bit 92 and is padded with four spare bits to 96; two commands take 40 +
    // 2 * 52 = 144 and have no padding.
    if (n != 96 && n != 144) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->num_cmds = uint8_t(n == 144 ? 2 : 1);
    result->spare1 = uint8_t(get_6bit(s, 2));
    result->destid_a = get_6bit(s, 30);
    result->offset_a = int32_t(get_6bit(s, 12));
    result->increment_a = int32_t(get_6bit(s, 10));
    if (result->num_cmds == 1) {
        result->spare2 = uint8_t(get_6bit(s, 4));
        return 0;
    }
    result->destid_b = get_6bit(s, 30);
    result->offset_b = int32_t(get_6bit(s, 12));
    result->increment_b = int32_t(get_6bit(s, 10));
    return 0;
}

int parse_ais_17(ais_state* state, aismsg_17* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 80 || n > 816) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare1 = uint8_t(get_6bit(s, 2));
    shortPosition(s, &result->longitude, &result->latitude);
    result->spare2 = uint8_t(get_6bit(s, 5));
    result->msg_type = uint8_t(get_6bit(s, 6));
    result->station_id = int32_t(get_6bit(s, 10));
    result->z_count = int32_t(get_6bit(s, 13));
    result->seq_num = uint8_t(get_6bit(s, 3));
    result->num_words = uint8_t(get_6bit(s, 5));
    result->health = uint8_t(get_6bit(s, 3));
    // The data words begin at bit 120, after the 40 bits of correction header read above.
    result->data = *s;
    return 0;
}

int parse_ais_19(ais_state* state, aismsg_19* result) {
    if (!state || !result) return 1;
    // 52 characters, with the last field ending exactly at bit 312.
    if (payloadBits(state) != 312) return 2;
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
    result->regional2 = uint8_t(get_6bit(s, 4));
    text(s, result->name, 20);
    result->ship_type = uint8_t(get_6bit(s, 8));
    result->dim_bow = int32_t(get_6bit(s, 9));
    result->dim_stern = int32_t(get_6bit(s, 9));
    result->dim_port = uint8_t(get_6bit(s, 6));
    result->dim_starboard = uint8_t(get_6bit(s, 6));
    result->pos_type = uint8_t(get_6bit(s, 4));
    result->raim = uint8_t(get_6bit(s, 1));
    result->dte = uint8_t(get_6bit(s, 1));
    result->spare = uint8_t(get_6bit(s, 5));
    return 0;
}

int parse_ais_20(ais_state* state, aismsg_20* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    if (n < 72 || n > 162) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare1 = uint8_t(get_6bit(s, 2));
    // 30 bits per reservation; the fill bits never make one.
    result->num_reservations = uint8_t(groups(n, 40, 30, 4));
    // One table per member of a reservation, indexed together, so that the loop reads each group
    // of 12 + 4 + 3 + 11 = 30 bits in order.
    int32_t* offsets[] = {&result->offset1, &result->offset2, &result->offset3, &result->offset4};
    uint8_t* slots[] = {&result->slots1, &result->slots2, &result->slots3, &result->slots4};
    uint8_t* timeouts[] = {&result->timeout1, &result->timeout2, &result->timeout3, &result->timeout4};
    int32_t* increments[] = {&result->increment1, &result->increment2, &result->increment3, &result->increment4};
    for (int k = 0; k < result->num_reservations; k++) {
        *offsets[k] = int32_t(get_6bit(s, 12));
        *slots[k] = uint8_t(get_6bit(s, 4));
        *timeouts[k] = uint8_t(get_6bit(s, 3));
        *increments[k] = int32_t(get_6bit(s, 11));
    }
    return 0;
}

int parse_ais_21(ais_state* state, aismsg_21* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    // The fixed fields end at bit 272, which needs 46 characters (276 bits); what follows is the
    // name extension, at most (360 - 272) / 6 = 14 letters.
    if (n < 272 || n > 360) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->aton_type = uint8_t(get_6bit(s, 5));
    text(s, result->name, 20);
    result->pos_acc = uint8_t(get_6bit(s, 1));
    result->longitude = twos(get_6bit(s, 28), 28);
    result->latitude = twos(get_6bit(s, 27), 27);
    result->dim_bow = int32_t(get_6bit(s, 9));
    result->dim_stern = int32_t(get_6bit(s, 9));
    result->dim_port = uint8_t(get_6bit(s, 6));
    result->dim_starboard = uint8_t(get_6bit(s, 6));
    result->pos_type = uint8_t(get_6bit(s, 4));
    result->utc_sec = uint8_t(get_6bit(s, 6));
    result->off_position = uint8_t(get_6bit(s, 1));
    result->regional = uint8_t(get_6bit(s, 8));
    result->raim = uint8_t(get_6bit(s, 1));
    result->virtual_aton = uint8_t(get_6bit(s, 1));
    result->assigned = uint8_t(get_6bit(s, 1));
    result->spare1 = uint8_t(get_6bit(s, 1));
    // With no extension sent, 276 bits give 4 / 6 = 0 letters and name_ext is an empty string.
    text(s, result->name_ext, (n - 272) / 6);
    return 0;
}

int parse_ais_22(ais_state* state, aismsg_22* result) {
    if (!state || !result) return 1;
    if (payloadBits(state) != 168) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare1 = uint8_t(get_6bit(s, 2));
    result->channel_a = int32_t(get_6bit(s, 12));
    result->channel_b = int32_t(get_6bit(s, 12));
    result->txrx_mode = uint8_t(get_6bit(s, 4));
    result->power = uint8_t(get_6bit(s, 1));
    // The corner bits hold two stations when the message is addressed, a
    // flag that comes after them.
    uint64_t raw[4];
    const int widths[4] = {18, 17, 18, 17};
    // Kept raw because their meaning is not known until the addressed flag, the next bit, has been
    // read.
    for (int k = 0; k < 4; k++) raw[k] = get_6bit(s, short(widths[k]));
    result->addressed = uint8_t(get_6bit(s, 1));
    result->bw_a = uint8_t(get_6bit(s, 1));
    result->bw_b = uint8_t(get_6bit(s, 1));
    result->tz_size = uint8_t(get_6bit(s, 3));
    result->spare2 = uint32_t(get_6bit(s, 23));
    if (result->addressed) {
        // A 30-bit station number lies across two corner fields: the 18 bits of the first are its
        // high part and the top 12 of the next 17 its low part, the last 5 being unused. raw[0] =
        // 1 and raw[1] = 64 give 4096 + 2 = 4098.
        result->addressed_1 = raw[0] * 4096 + raw[1] / 32;
        result->addressed_2 = raw[2] * 4096 + raw[3] / 32;
    } else {
        // Same scaling as shortPosition: 1/10 minute to 1/10 000 minute.
        result->NE_longitude = twos(raw[0], 18) * 1000;
        result->NE_latitude = twos(raw[1], 17) * 1000;
        result->SW_longitude = twos(raw[2], 18) * 1000;
        result->SW_latitude = twos(raw[3], 17) * 1000;
    }
    return 0;
}

int parse_ais_23(ais_state* state, aismsg_23* result) {
    if (!state || !result) return 1;
    // 160 bits take 27 characters; a 28th holds only fill.
    const int n = payloadBits(state);
    if (n != 162 && n != 168) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->spare1 = uint8_t(get_6bit(s, 2));
    shortPosition(s, &result->NE_longitude, &result->NE_latitude);
    shortPosition(s, &result->SW_longitude, &result->SW_latitude);
    result->station_type = uint8_t(get_6bit(s, 4));
    result->ship_type = uint8_t(get_6bit(s, 8));
    result->spare2 = uint32_t(get_6bit(s, 22));
    result->txrx_mode = uint8_t(get_6bit(s, 2));
    result->report_interval = uint8_t(get_6bit(s, 4));
    result->quiet_time = uint8_t(get_6bit(s, 4));
    result->spare3 = uint8_t(get_6bit(s, 6));
    return 0;
}

int parse_ais_27(ais_state* state, aismsg_27* result) {
    if (!state || !result) return 1;
    const int n = payloadBits(state);
    // The fields end at bit 96, exactly 16 characters; longer payloads are accepted and the rest
    // is not read.
    if (n < 96 || n > 168) return 2;
    header(state, result);
    sixbit* s = &state->six_state;
    result->pos_acc = uint8_t(get_6bit(s, 1));
    result->raim = uint8_t(get_6bit(s, 1));
    result->nav_status = uint8_t(get_6bit(s, 4));
    // The coarse position is scaled to the same unit as the 28 and 27-bit ones, so users of the
    // result need not treat this type differently. Speed and course have their own narrower widths
    // here.
    shortPosition(s, &result->longitude, &result->latitude);
    result->sog = int32_t(get_6bit(s, 6));
    result->cog = int32_t(get_6bit(s, 9));
    result->gnss_status = uint8_t(get_6bit(s, 1));
    result->spare = uint8_t(get_6bit(s, 1));
    return 0;
}

// ---------------------------------------------------------------------------
// Positions

void pos2ddd(long latitude, long longitude, double* lat_dd, double* long_ddd) {
    *lat_dd = double(latitude / 600000) + double(latitude % 600000) / 600000.0;
    *long_ddd = double(longitude / 600000) + double(longitude % 600000) / 600000.0;
}

// Input is in 1/10 000 minute, so a degree is 60 * 10000 = 600000 units: 29100000 gives 48 degrees
// and 300000 / 10000 = 30.0 minutes.
void pos2dmm(long latitude, long longitude, short* lat_dd, double* lat_min, short* long_ddd, double* long_min) {
    *lat_dd = short(latitude / 600000);
    *lat_min = double(labs(latitude % 600000)) / 10000.0;
    *long_ddd = short(longitude / 600000);
    *long_min = double(labs(longitude % 600000)) / 10000.0;
}

// mask is the field's sign bit: with mask 0x80, 255 becomes 255 - 256 = -1, and 127 is left alone.
void conv_sign(unsigned int mask, int* value) {
    if (unsigned(*value) & mask) *value = int(long(*value) - 2 * long(mask));
}

// For raw fields: 27-bit latitude, sign at bit 26, and 28-bit longitude, sign at bit 27. Apply it
// once; the parsers above have extended the sign already, and a negative value still has the
// tested bit set, so a second pass would subtract again.
void conv_pos(long* latitude, long* longitude) {
    if (*latitude & 0x4000000L) *latitude -= 0x8000000L;
    if (*longitude & 0x8000000L) *longitude -= 0x10000000L;
}

// The counterpart for raw 17-bit latitude and 18-bit longitude. The sign must be settled before
// the scaling, since multiplying by 1000 moves the bit that is tested. As with conv_pos, values
// that come from the parsers are already converted.
void conv_pos27(long* latitude, long* longitude) {
    if (*latitude & 0x10000L) *latitude -= 0x20000L;
    if (*longitude & 0x20000L) *longitude -= 0x40000L;
    *latitude *= 1000;
    *longitude *= 1000;
}
