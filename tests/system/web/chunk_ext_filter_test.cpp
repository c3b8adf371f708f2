/*
 * Feeds HTTP request bytes through a ChunkExtFilter in pieces and compares what is left with what
 * the core should receive. filter() edits a piece in place and returns how many bytes remain at
 * its front; the helper joins those prefixes. Whitespace after a chunk size is withheld until
 * later bytes show whether an extension follows, so the caller asks startsExtension() about the
 * next piece and, on 0, takes the whitespace back with release() before filtering that piece.
 * State carries over between pieces and requests, so one filter follows one byte stream.
 */
#include "system/chunk_ext_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kHead = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// What the filter gives of in, fed in pieces of step bytes (held whitespace
// given back as the wrapper does, when the next piece shows no ';').
std::string filtered(const std::string& in, size_t step, ChunkExtFilter* f) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += step) {
        std::string piece = in.substr(i, step);
        // Released before the piece is filtered, or the whitespace would land behind the bytes
        // that follow it. On -1 it stays held, on 1 the filter drops it with the extension;
        // whitespace still held when the input ends is missing from the result.
        if (f->held() > 0 && f->startsExtension(piece.data(), piece.size()) == 0) {
            std::string held(f->held(), '\0');
            out.append(held.data(), f->release(&held[0], held.size()));
        }
        out.append(piece.data(), f->filter(&piece[0], piece.size()));
    }
    return out;
}

std::string filtered(const std::string& in, size_t step) {
    ChunkExtFilter f;
    return filtered(in, step, &f);
}

struct Case {
    const char* name;
    std::string body;  // after kHead
    std::string want;  // what the core gets after kHead
};

// In the malformed cases the ';' replaces the byte that broke the syntax: in "2;=1" the first ';'
// is taken out, '=' becomes ';' and "1" passes, giving "2;1".
const Case kCases[] = {
    {"no extension", "7\r\na=bbbbb\r\n0\r\n\r\n", "7\r\na=bbbbb\r\n0\r\n\r\n"},
    {"bare name", "7;x\r\na=bbbbb\r\n0\r\n\r\n", "7\r\na=bbbbb\r\n0\r\n\r\n"},
    {"name and value", "4;ext=1\r\nabcd\r\n0\r\n\r\n", "4\r\nabcd\r\n0\r\n\r\n"},
    {"whitespace, quoted value", "7 ;n=\"q v\"\r\na=bbbbb\r\n0\r\n\r\n", "7\r\na=bbbbb\r\n0\r\n\r\n"},
    {"on the last chunk, trailers after", "3\r\nabc\r\n0;end\r\nX-T: 1\r\n\r\n", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
    {"several", "5;a;b=2;c=\"x\"\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"},
    {"quoted ';' and escaped quotes", "2;q=\"a;\\\"b\\\\\";r\r\nhi\r\n0\r\n\r\n", "2\r\nhi\r\n0\r\n\r\n"},
    {"whitespace around ';' and '='", "2\t ; n = v \t; m\r\nhi\r\n0\r\n\r\n", "2\r\nhi\r\n0\r\n\r\n"},
    {"uppercase hex", "A;x\r\n0123456789\r\n0\r\n\r\n", "A\r\n0123456789\r\n0\r\n\r\n"},
    {"leading zeros", "0002;x\r\nhi\r\n0\r\n\r\n", "0002\r\nhi\r\n0\r\n\r\n"},
    {"extension bytes inside data kept", "6;x\r\n1;y\r\n\r\n0\r\n\r\n", "6\r\n1;y\r\n\r\n0\r\n\r\n"},
    // Left as they came, for the core to refuse.
    {"size that is no number", "zz;x\r\nab\r\n", "zz;x\r\nab\r\n"},
    {"empty size", "\r\nab\r\n", "\r\nab\r\n"},
    {"size and junk", "7x;y\r\nab\r\n", "7x;y\r\nab\r\n"},
    {"negative size", "-1;y\r\nab\r\n", "-1;y\r\nab\r\n"},
    {"size past 64 bits", "10000000000000000;x\r\n", "10000000000000000;x\r\n"},
    {"whitespace and no extension", "7 \r\na=bbbbb\r\n", "7 \r\na=bbbbb\r\n"},
    {"chunk not ended by CRLF", "2;x\r\nhiXX3;y\r\n", "2\r\nhiXX3;y\r\n"},
    // A malformed extension: the core gets a ';' where it went wrong, which
    // it refuses as it did the whole extension.
    {"extension with no name", "2;=1\r\nhi\r\n", "2;1\r\nhi\r\n"},
    {"unclosed quoted value", "2;n=\"ab\r\nhi\r\n", "2;\nhi\r\n"},
    {"LF alone ends a line", "2;n\nhi\r\n", "2;hi\r\n"},
};

TEST(ChunkExtFilter, TakesOutExtensionsAndLeavesTheRest) {
    for (const Case& c : kCases) {
        // Step 1 puts a piece boundary between CR and LF and inside quoted values; 4096 exceeds
        // each whole input, so it arrives in one piece.
        for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096)}) {
            EXPECT_EQ(filtered(kHead + c.body, step), kHead + c.want) << c.name << ", pieces of " << step;
        }
    }
}

TEST(ChunkExtFilter, BodiesOtherThanChunkedPassAsTheyCame) {
    // Has an extension that would vanish if the filter took the body for chunked, so equality
    // shows it kept out.
    const std::string body = "7;x\r\na=bbbbb\r\n0\r\n\r\n";
    const std::string heads[] = {
        "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\n",
        "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 20\r\n\r\n",
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /p HTTP/1.1\r\nX-A: 1\r\n continued\r\nTransfer-Encoding: chunked\r\n\r\n",
        "\r\nPOST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    for (const std::string& head : heads) {
        ChunkExtFilter f;
        EXPECT_EQ(filtered(head + body, 1, &f), head + body) << head;
    }
}

// The first body is exactly five bytes, "3;x" and CRLF: it looks like a chunk line but must pass,
// and miscounting it would lose the start of the second head.
TEST(ChunkExtFilter, FollowsOneRequestToTheNext) {
    // Keep-alive: a body of a length, then a chunked one, then another.
    const std::string first = "POST /a HTTP/1.1\nContent-Length: 5\n\n3;x\r\n";
    const std::string second = "POST /b HTTP/1.1\r\ntransfer-encoding:  Chunked \r\n\r\n1;y\r\nz\r\n0;e\r\n\r\n";
    const std::string third = kHead + "2;q\r\nhi\r\n0\r\n\r\n";
    EXPECT_EQ(filtered(first + second + third, 1),
              first + "POST /b HTTP/1.1\r\ntransfer-encoding:  Chunked \r\n\r\n1\r\nz\r\n0\r\n\r\n" + kHead +
                  "2\r\nhi\r\n0\r\n\r\n");
}

TEST(ChunkExtFilter, RefusesALineOfEndlessExtensionWithoutHoldingIt) {
    ChunkExtFilter f;
    std::string head = kHead;
    EXPECT_EQ(f.filter(&head[0], head.size()), kHead.size());
    EXPECT_TRUE(f.takeHeadSeen());
    std::string line = "7;n=";
    std::string out(line.data(), f.filter(&line[0], line.size()));
    size_t taken = 0;
    bool refused = false;
    // The count of 100 only ends the loop if the filter does not give up.
    for (int i = 0; i < 100 && !f.passing(); i++) {
        std::string more(1024, 'v');
        out.append(more.data(), f.filter(&more[0], more.size()));
        taken += more.size();
        refused = refused || f.takeTooLong();
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(f.takeTooLong());  // said once
    EXPECT_TRUE(f.passing());
    // The limit can fall anywhere inside a piece, hence one piece of slack.
    EXPECT_LE(taken, ChunkExtFilter::kMaxExtension + 1024);
    // The core gets the size and a ';' it refuses; the rest passes as it came.
    EXPECT_EQ(out.substr(0, 2), "7;");
    EXPECT_EQ(out.find_first_not_of('v', 2), std::string::npos);
    // Also whitespace without end.
    ChunkExtFilter g;
    std::string spaces = kHead + "7" + std::string(ChunkExtFilter::kMaxExtension + 10, ' ');
    const size_t kept = g.filter(&spaces[0], spaces.size());
    EXPECT_TRUE(g.takeTooLong());
    EXPECT_EQ(g.held(), 0u);
    EXPECT_EQ(spaces.substr(kHead.size(), 2), "7;");
    // Of the kMaxExtension + 10 spaces, the first kMaxExtension are dropped, the next becomes ';'
    // and the last 9 pass, after the "7".
    EXPECT_EQ(kept, kHead.size() + 2 + 9);
}

TEST(ChunkExtFilter, HeldWhitespaceWaitsForWhatFollows) {
    ChunkExtFilter f;
    std::string in = kHead + "7 \t";
    EXPECT_EQ(f.filter(&in[0], in.size()), kHead.size() + 1);
    EXPECT_EQ(f.held(), 2u);
    // Asking changes nothing: -1 means still undecided, 1 an extension, 0 something else, and both
    // bytes remain held for release() below.
    EXPECT_EQ(f.startsExtension("", 0), -1);
    EXPECT_EQ(f.startsExtension("  ", 2), -1);
    EXPECT_EQ(f.startsExtension(" ;x", 3), 1);
    EXPECT_EQ(f.startsExtension("\r\n", 2), 0);
    char out[1];
    EXPECT_EQ(f.release(out, 1), 1u);
    EXPECT_EQ(out[0], ' ');
    // One byte is still held, so the filter may not pass input straight through yet; that would
    // put it ahead of the tab.
    EXPECT_FALSE(f.passing());
    EXPECT_EQ(f.release(out, 1), 1u);
    EXPECT_EQ(out[0], '\t');
    EXPECT_TRUE(f.passing());
}

}  // namespace
