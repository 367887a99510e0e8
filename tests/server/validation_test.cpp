// The server's parsers of untrusted text: flags, versions, storage names,
// base64 and JPEG markers.
#include "server/validation.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

#include "server/jpeg_check.h"
#include "server/server_config.h"

namespace {

// Puts a program name in front as argv[0], since parseServerArgs takes argc and argv laid out the
// way the process receives them; the vector's storage serves as argv.
ParseResult parse(std::vector<const char*> args, ServerConfig& config, std::string& error) {
    args.insert(args.begin(), "vistrel-server");
    return parseServerArgs(static_cast<int>(args.size()), args.data(), config, error);
}

// Encodes a uniform grey RGB image of the given size with TurboJPEG, so the result is a real JPEG
// whose frame header must report exactly width and height.
std::string tinyJpeg(int width, int height) {
    // Three bytes per pixel, all 128; the size_t casts do the multiplication in size_t rather than
    // int.
    std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 3, 128);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 tells TurboJPEG the rows are tightly packed (width * 3 bytes); 4:4:4 sampling
    // at quality 90, and TurboJPEG allocates out and sets size.
    tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    // The buffer was allocated by TurboJPEG, so it is released with tjFree once copied into the
    // string.
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

}  // namespace

TEST(ServerConfig, FlagsSetTheirSettings) {
    ServerConfig config;
    std::string error;
    // Covers both the separate-value form and the --flag=value form (--data-dir), and
    // --auto-verify as a switch with no value.
    ASSERT_EQ(parse({"--listen",
                     "[::1]:9000",
                     "--data-dir=/srv/v",
                     "--base-url",
                     "https://pc.example.org",
                     "--min-client-version",
                     "1.2.3",
                     "--quota-gb",
                     "0.5",
                     "--session-days",
                     "2",
                     "--upload-token-minutes",
                     "15",
                     "--auto-verify",
                     "--max-object-mb",
                     "64",
                     "--fail-uploads",
                     "0.25:503",
                     "--drop-uploads",
                     "0.1",
                     "--delay-ms",
                     "20",
                     "--log-level",
                     "3",
                     "--cert",
                     "c.pem",
                     "--key",
                     "k.pem",
                     "--threads",
                     "4"},
                    config, error),
              ParseResult::Run)
        << error;
    // The brackets around an IPv6 host are stripped, and the port is split off after them.
    EXPECT_EQ(config.listenHost, "::1");
    EXPECT_EQ(config.listenPort, 9000);
    EXPECT_EQ(config.dataDir, "/srv/v");
    // A trailing slash is appended to the base URL.
    EXPECT_EQ(config.baseUrl, "https://pc.example.org/");
    EXPECT_EQ(config.minClientVersion, "1.2.3");
    // Gigabytes may be fractional and are binary: 0.5 * 2^30 = 2^29 bytes.
    EXPECT_EQ(config.quotaBytes, uint64_t(1) << 29);
    // Days become seconds, 2 * 86400 = 172800, and token minutes become 15 * 60 = 900 seconds.
    EXPECT_EQ(config.sessionSeconds, 2 * 86400);
    EXPECT_EQ(config.uploadTokenSeconds, 15 * 60);
    EXPECT_TRUE(config.autoVerify);
    // Megabytes are binary: 64 << 20 = 67108864 bytes.
    EXPECT_EQ(config.maxObjectBytes, uint64_t(64) << 20);
    // --fail-uploads is rate:status, split at the colon into a probability and an HTTP status.
    EXPECT_DOUBLE_EQ(config.failUploadRate, 0.25);
    EXPECT_EQ(config.failUploadStatus, 503);
    EXPECT_DOUBLE_EQ(config.dropUploadRate, 0.1);
    EXPECT_EQ(config.delayMs, 20);
    EXPECT_EQ(config.logLevel, 3);
    EXPECT_EQ(config.certPath, "c.pem");
    EXPECT_EQ(config.keyPath, "k.pem");
    EXPECT_EQ(config.threads, 4);
}

TEST(ServerConfig, BadFlagsAreRefusedWithAMessage) {
    // Each case is one wrong use: a listen address with no host, a port above 65535, an
    // unbracketed IPv6 host, a missing value; a non-HTTP scheme or a space in the URL; negative,
    // non-numeric or zero amounts; a failure spec without a status, with a rate above 1 or with
    // status 200; a NaN rate; a non-numeric version part; a value given to a switch; --cert
    // without --key; an unknown flag.
    const std::vector<std::vector<const char*>> cases = {
        {"--listen", "8018"},
        {"--listen", "host:99999"},
        {"--listen", "::1:80"},
        {"--listen"},
        {"--base-url", "ftp://x/"},
        {"--base-url", "http://a b/"},
        {"--quota-gb", "-1"},
        {"--quota-gb", "ten"},
        {"--session-days", "0"},
        {"--max-object-mb", "0"},
        {"--fail-uploads", "0.5"},
        {"--fail-uploads", "2:503"},
        {"--fail-uploads", "0.5:200"},
        {"--drop-uploads", "nan"},
        {"--min-client-version", "1.x"},
        {"--auto-verify=yes"},
        {"--cert", "c.pem"},
        {"--unknown"},
        {"--threads", "0"},
        {"--delay-ms", "-1"},
    };
    for (const auto& args : cases) {
        ServerConfig config;
        std::string error;
        // Every case must give Error together with a nonempty message; args[0] names the case in a
        // failure report.
        EXPECT_EQ(parse(args, config, error), ParseResult::Error) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
    ServerConfig config;
    std::string error;
    // --help is its own outcome, neither Run nor Error.
    EXPECT_EQ(parse({"--help"}, config, error), ParseResult::Help);
}

TEST(ServerConfig, HelpListsEveryFlag) {
    std::string help = serverHelpText();
    for (const char* flag :
         {"--listen", "--data-dir", "--base-url", "--min-client-version", "--quota-gb", "--session-days",
          "--upload-token-minutes", "--auto-verify", "--max-object-mb", "--fail-uploads", "--drop-uploads",
          "--delay-ms", "--log-level", "--cert", "--key", "--threads", "--help"}) {
        // Each flag must appear indented by two spaces and followed by a space, the shape of a
        // flag's own line in the help text.
        EXPECT_NE(help.find(std::string("  ") + flag + " "), std::string::npos) << flag;
    }
}

TEST(ServerConfig, VersionsCompareNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // compareVersions returns -1, 0 or 1; missing parts count as zero (1.0 equals 1.0.0) and parts
    // compare as numbers, so 1.10 is above 1.9 and 2 is above 1.99.99.
    const Case cases[] = {{"1.0.1", "1.0.1", 0}, {"1.0", "1.0.0", 0},    {"1.10", "1.9", 1},
                          {"2", "1.99.99", 1},   {"1.0.1", "1.0.2", -1}, {"0.9", "1", -1}};
    for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    // Refused: empty parts at either end or in the middle, five parts, a letter or a suffix, and a
    // ten-digit part.
    for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.2.3.4.5", "v1", "1.0-beta", "1234567890"}) {
        EXPECT_FALSE(isValidVersion(bad)) << bad;
    }
}

TEST(ServerValidation, StorageNamesSplitIntoDatasetAndObject) {
    std::string id, name;
    // The part before the slash is the dataset id and the rest the object name; underscore, hyphen
    // and dot are accepted in the name.
    ASSERT_TRUE(splitStorageName("abcdefghij/tile_3-4.bin", id, name));
    EXPECT_EQ(id, "abcdefghij");
    EXPECT_EQ(name, "tile_3-4.bin");
    EXPECT_TRUE(splitStorageName("0123456789/...x", id, name))
        << "dots with other characters are a plain name";
    // The id must be exactly ten lowercase characters (nine, eleven and upper case are refused);
    // the object must be nonempty, neither . nor .., without a further slash or a backslash, and
    // the last case holds non-ASCII bytes.
    for (const char* bad :
         {"abcdefghij", "abcdefghij/", "abcdefghij/..", "abcdefghij/.", "abcdefghij/a/b", "abcdefghi/x",
          "abcdefghijk/x", "ABCDEFGHIJ/x", "abcdefghij/x\\y", "abcdefghij/\xc3\xa9"}) {
        EXPECT_FALSE(splitStorageName(bad, id, name)) << bad;
    }
}

TEST(ServerValidation, Base64DecodesOnlyStrictText) {
    std::string out;
    // Empty text is valid and decodes to nothing; each four characters give three bytes, one =
    // drops one byte and == drops two.
    ASSERT_TRUE(base64Decode("", out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(base64Decode("TWFu", out));
    EXPECT_EQ(out, "Man");
    ASSERT_TRUE(base64Decode("TWE=", out));
    EXPECT_EQ(out, "Ma");
    ASSERT_TRUE(base64Decode("TQ==", out));
    EXPECT_EQ(out, "M");
    // '/' and '+' are part of the accepted alphabet, and the output may hold bytes above 0x7f.
    ASSERT_TRUE(base64Decode("/+8=", out));
    EXPECT_EQ(out, "\xff\xef");
    // Refused: a length not a multiple of four, = before the end, three =, a newline or space, the
    // URL-safe '-', and a leading =.
    for (const char* bad : {"TWF", "TW=u", "T===", "TWFu\n", "TW u", "TWF-", "=TWF"}) {
        EXPECT_FALSE(base64Decode(bad, out)) << bad;
    }
}

TEST(ServerValidation, JpegMarkersGiveTheFrameSize) {
    std::string jpeg = tinyJpeg(33, 17);
    int width = 0, height = 0;
    // The size is read from the JPEG's frame marker, and must match the encoded 33 by 17.
    ASSERT_TRUE(jpegFrameSize(jpeg, width, height));
    EXPECT_EQ(width, 33);
    EXPECT_EQ(height, 17);
    std::string error;
    // checkJpeg takes the expected size as well and accepts the whole image when the header
    // matches it.
    EXPECT_TRUE(checkJpeg(jpeg, 33, 17, error)) << error;
    // Every cut-off prefix is refused without reading past its end.
    for (size_t n = 0; n + 1 < jpeg.size(); ++n) {
        // Each shorter prefix, from empty upwards, must fail, including prefixes that end inside a
        // segment header.
        EXPECT_FALSE(checkJpeg(jpeg.substr(0, n), 33, 17, error)) << n;
    }
    // A segment length pointing past the end.
    std::string broken = jpeg;
    // Bytes 4 and 5 hold the big-endian length of the first segment after the start marker; 0x7f7f
    // = 32639 bytes, far past this small image's end.
    broken[4] = '\x7f';
    broken[5] = '\x7f';
    EXPECT_FALSE(jpegFrameSize(broken, width, height));
    // A run of only 0xFF bytes has no start-of-image marker and must be refused whatever its
    // length.
    EXPECT_FALSE(checkJpeg(std::string(2000, '\xff'), 1, 1, error));
    // A side one above kMaxThumbnailSide is refused even when the caller expects exactly that
    // size.
    EXPECT_FALSE(checkJpeg(tinyJpeg(kMaxThumbnailSide + 1, 1), kMaxThumbnailSide + 1, 1, error));
}
