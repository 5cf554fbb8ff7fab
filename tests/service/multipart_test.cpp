// The streaming multipart parser: any chunking gives the same parts, and
// broken bodies are refused.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/multipart.h"

namespace {

// Feeds multipart bodies to MultipartParser and rebuilds the parts from its three callbacks:
// headers start a Part, data appends to the latest Part, and end marks it ended. parse() splits
// the body at given offsets and passes each piece to feed, then calls finish. The same parts are
// required for every two-way split, for one byte at a time and for random chunks, so state carried
// between feed calls is tested at every byte. Broken bodies must throw MalformedMultipart from
// feed or from finish.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string data;
    bool ended = false;
};

// Cuts must rise and stay within body.size(). Each feed gets [from, cut), the rest goes in a final
// feed, and no cuts means a single feed of the whole body.
std::vector<Part> parse(const std::string& boundary, const std::string& body, const std::vector<size_t>& cuts) {
    std::vector<Part> parts;
    service::MultipartParser parser(
        boundary,
        [&](const service::PartHeaders& h) { parts.push_back({h.name, h.filename, h.content_type, "", false}); },
        [&](const char* d, size_t n) {
            EXPECT_FALSE(parts.empty());
            parts.back().data.append(d, n);
        },
        [&] { parts.back().ended = true; });
    size_t from = 0;
    for (size_t cut : cuts) {
        parser.feed(body.data() + from, cut - from);
        from = cut;
    }
    parser.feed(body.data() + from, body.size() - from);
    parser.finish();
    return parts;
}

// A body whose file data holds near-misses of the delimiter and bare CR/LFs.
const std::string B = "----WebKitFormBoundaryx7Qz";
// The file data holds a truncated boundary, bare CR and LF, and the full boundary after a lone "-"
// rather than CRLF "--", followed by a NUL and 0xFF. The length 8 keeps that NUL in the string.
// The filename has escaped quotes, the second header name is lower case and the third delimiter
// has trailing spaces.
const std::string BODY =
    "preamble to ignore\r\n"
    "--" + B + "\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"take \\\"1\\\".wav\"\r\n"
    "Content-Type: audio/wav\r\n"
    "\r\n"
    "RIFF\r\n--" + B.substr(0, 10) + "\r\n\r--\n\r\n-" + B + std::string("x\0\xff tail", 8) +
    "\r\n--" + B + "\r\n"
    "content-disposition: form-data; name=\"target_lufs\"\r\n"
    "\r\n"
    "-23"
    "\r\n--" + B + "  \r\n"  // transport padding after a delimiter is allowed
    "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
    "\r\n"
    "\r\n--" + B + "--\r\n"
    "epilogue to ignore";

void expect_body_parts(const std::vector<Part>& parts) {
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, std::optional<std::string>("take \"1\".wav"));
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    // The CRLF before each delimiter belongs to the delimiter, so the data ends just before it.
    EXPECT_EQ(parts[0].data, "RIFF\r\n--" + B.substr(0, 10) + "\r\n\r--\n\r\n-" + B + std::string("x\0\xff tail", 8));
    EXPECT_EQ(parts[1].name, "target_lufs");
    EXPECT_FALSE(parts[1].filename.has_value());
    EXPECT_EQ(parts[1].data, "-23");
    // An empty filename is present but empty, unlike the text field's nullopt.
    EXPECT_EQ(parts[2].filename, std::optional<std::string>(""));
    EXPECT_EQ(parts[2].data, "");
    for (const auto& p : parts) EXPECT_TRUE(p.ended);
}

}  // namespace

TEST(MultipartParser, EverySplitIntoTwoChunksGivesTheSameParts) {
    // The cut runs from 0 to size inclusive, so an empty first chunk and an empty last chunk are
    // both tried.
    for (size_t cut = 0; cut <= BODY.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_body_parts(parse(B, BODY, {cut}));
    }
}

TEST(MultipartParser, OneByteAndRandomChunksGiveTheSameParts) {
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < BODY.size(); ++i) every_byte.push_back(i);
    expect_body_parts(parse(B, BODY, every_byte));

    // The fixed seed repeats the same chunk layouts on every run, with steps of 1 to 40 bytes.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            at += 1 + rng() % 40;
            if (at >= BODY.size()) break;
            cuts.push_back(at);
        }
        expect_body_parts(parse(B, BODY, cuts));
    }
}

TEST(MultipartParser, BodyWithoutPreambleAndExtendedFileName) {
    // The percent-decoded UTF-8 filename* wins over the plain filename. The body starts straight
    // at the delimiter and ends at "--b--" with no CRLF after it.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.wav\"; "
                             "filename*=UTF-8''caf%C3%A9.wav\r\n\r\nabc\r\n--b--";
    const auto parts = parse("b", body, {});
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename, std::optional<std::string>("caf\xC3\xA9.wav"));
    EXPECT_EQ(parts[0].data, "abc");
}

TEST(MultipartParser, BrokenBodiesAreRefused) {
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc"},
        {"cut inside the closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--b-"},
        {"no delimiter at all", "just some bytes"},
        {"garbage after a delimiter", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--bX\r\n"},
        {"endless part headers", "--b\r\nX-Long: " + std::string(20000, 'a')},
        {"empty body", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The throw may come from feed or from finish, since parse calls both.
        EXPECT_THROW(parse("b", c.body, {}), service::MalformedMultipart);
    }
}

// The boundary is found after other parameters, quotes around it are removed and the type is
// matched in any case. No boundary, or a type that is not multipart, gives nullopt.
TEST(MultipartParser, BoundaryFromContentType) {
    EXPECT_EQ(service::multipart_boundary("multipart/form-data; boundary=abc"), std::optional<std::string>("abc"));
    EXPECT_EQ(service::multipart_boundary("Multipart/Form-Data;boundary=\"a b\""), std::optional<std::string>("a b"));
    EXPECT_EQ(service::multipart_boundary("multipart/form-data; charset=utf-8; boundary=x"), std::optional<std::string>("x"));
    EXPECT_EQ(service::multipart_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(service::multipart_boundary("application/json; boundary=x"), std::nullopt);
}
