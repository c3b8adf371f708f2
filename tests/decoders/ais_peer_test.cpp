// The AIS receiver against the audio decoders a radio user would otherwise
// run: direwolf's atest (WAV) and gnuais (raw 16-bit mono), fed the FM
// discriminator audio of the same recording. At the clean and the 12 dB step
// we find at least as many of the sent messages as each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decoders/ais_demod.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using Key = std::pair<int, int64_t>; // message type, MMSI

const char* kAtest = "/usr/bin/atest";
const char* kGnuais = "/usr/bin/gnuais";

// Type and MMSI from an armoured payload (written here, not our parser).
Key keyOf(const std::string& payload) {
    // Seven characters are read, 42 bits, because 38 is no multiple of six; the shift by 42 - 38 =
    // 4 drops the surplus. The 38 bits left are 6 of type, 2 of repeat indicator and 30 of MMSI,
    // so >> 32 gives the type and the mask removes the repeat bits.
    int64_t bits = 0;  // 38 bits: not a long on 32-bit processors
    int n = 0;
    for (size_t k = 0; k < payload.size() && n < 38; k++) {
        int v = static_cast<unsigned char>(payload[k]) - 48;
        // The armour skips eight codes after 'W': 'W' is 87 - 48 = 39 and stays, '`' is 96 - 48 =
        // 48 and becomes 40.
        if (v > 40) v -= 8;
        bits = (bits << 6) | (v & 63);
        n += 6;
    }
    // A payload too short for an MMSI gets a key that no real message can have.
    if (n < 38) return {-1, -1};
    bits >>= (n - 38);
    return {int(bits >> 32), bits & 0x3FFFFFFF};
}

// Whole-message payloads from sentences, fragments joined.
std::set<Key> keysOf(const std::vector<std::string>& sentences) {
    // A set, so repeats of one type and MMSI count once.
    std::set<Key> out;
    std::string cur;
    for (const std::string& s : sentences) {
        std::vector<std::string> f;
        std::stringstream ss(s);
        std::string x;
        while (std::getline(ss, x, ',')) f.push_back(x);
        if (f.size() < 7) continue;
        // Fragment 1 starts a new payload, which discards an unfinished one. Fragments must follow
        // each other in order, as nothing here matches them by sequence number.
        if (f[2] == "1") cur.clear();
        cur += f[5];
        if (f[1] == f[2]) out.insert(keyOf(cur));
    }
    return out;
}

// Returns what the command writes to stdout, so callers add 2>&1 for stderr. The exit status is
// dropped: a program that fails to start simply yields no messages.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Every "!AIVDM...*hh" in a program's output.
std::vector<std::string> sentencesIn(const std::string& text) {
    std::vector<std::string> out;
    for (size_t p = text.find("!AIVDM,"); p != std::string::npos; p = text.find("!AIVDM,", p + 1)) {
        const size_t star = text.find('*', p);
        // The star needs two checksum digits after it; text cut off before them ends the search.
        if (star == std::string::npos || star + 3 > text.size()) break;
        const std::string s = text.substr(p, star + 3 - p);
        // A blank, line end or second '!' means the star belongs to later text. The search goes on
        // at p + 1, so a whole sentence further in is still found.
        if (s.find_first_of(" \r\n!", 1) == std::string::npos) out.push_back(s);
    }
    return out;
}

struct Counts {
    size_t sent = 0, ours = 0, atest = 0, gnuais = 0;
};

Counts step(const TempDir& dir, const std::string& snr) {
    Counts c;
    // The step's name is part of the prefix, so both steps can share one directory.
    const std::string prefix = dir.path() + "/s" + snr;
    const std::string gen = "/usr/bin/python3 " TAVEX_SOURCE_DIR "/tests/decoders/ais_gen.py " + prefix +
                            " --count 87 --seed 11 --snr " + snr;
    if (system(gen.c_str()) != 0) {
        ADD_FAILURE() << gen;
        return c;
    }
    std::ifstream j(prefix + ".json");
    std::stringstream js;
    js << j.rdbuf();
    const std::set<Key> sent = keysOf(sentencesIn(js.str()));
    c.sent = sent.size();

    std::ifstream f(prefix + ".cf32", std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const TYPECPX* iq = reinterpret_cast<const TYPECPX*>(raw.data());
    const size_t n = raw.size() / sizeof(TYPECPX);
    AisGMSKDemod d(48000, 9600);
    std::vector<std::string> ours;
    for (size_t k = 0; k < n; k += 8192) {
        d.process(iq + k, int(std::min<size_t>(8192, n - k)));
        // The caller owns each message taken out and must delete it.
        while (AISMsg* m = d.nextFrame()) {
            ours.push_back(m->sentence);
            delete m;
        }
    }
    // Counts only keys that were sent, so a false decode cannot raise a score.
    auto count = [&](const std::set<Key>& got) {
        size_t k = 0;
        for (const Key& x : got) k += sent.count(x);
        return k;
    };
    c.ours = count(keysOf(ours));

    c.atest = count(keysOf(sentencesIn(run("cd " + dir.path() + " && timeout 120 " + kAtest + " -B AIS " + prefix +
                                           ".wav 2>&1 < /dev/null"))));

    {
        // The inner scope closes the file, so its text is on disk before gnuais reads it.
        std::ofstream conf(dir.path() + "/gnuais.conf");
        conf << "SoundDevice default\nSoundChannels mono\n";
    }
    const std::string g = run("cd " + dir.path() + " && timeout 120 " + kGnuais + " -c gnuais.conf -l " + prefix +
                              ".raw 2>&1 < /dev/null");
    std::set<Key> gk;
    // gnuais is scored from its log lines, which give type and MMSI directly, not from sentences.
    for (size_t p = g.find("ch A type "); p != std::string::npos; p = g.find("ch A type ", p + 1)) {
        int type = 0;
        long mmsi = 0;
        if (sscanf(g.c_str() + p, "ch A type %d mmsi %ld", &type, &mmsi) == 2) gk.insert({type, mmsi});
    }
    c.gnuais = count(gk);
    return c;
}

} // namespace

TEST(AISPeers, AtLeastAsManyMessagesAsDirewolfAndGnuais) {
    for (const char* peer : {kAtest, kGnuais})
        if (access(peer, X_OK) != 0) GTEST_SKIP() << peer << " is not installed";
    TempDir dir;
    for (const char* snr : {"clean", "12"}) {
        const Counts c = step(dir, snr);
        printf("AIS %s: %zu sent, tavex %zu, atest %zu, gnuais %zu\n", snr, c.sent, c.ours, c.atest, c.gnuais);
        // Holds only if all 87 messages differ in type or MMSI, since sent counts distinct keys.
        EXPECT_EQ(c.sent, 87u);
        EXPECT_GE(c.ours, c.atest) << snr;
        EXPECT_GE(c.ours, c.gnuais) << snr;
        if (std::string(snr) == "clean") {
            EXPECT_EQ(c.ours, c.sent);
            EXPECT_GT(c.atest, 0u); // the peers work on this audio at all
            EXPECT_GT(c.gnuais, 0u);
        }
    }
}
