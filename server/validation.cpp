/*
 * Implements the input checks declared alongside: character-class tests for names, ids and
 * addresses, a strict base64 decoder, a table-driven type check of the metadata JSON, and an HTML
 * escaper. Each function reads only its arguments and constant data, so no call order matters. The
 * anonymous-namespace helpers are shared by the name checks and the metadata table.
 */
#include "server/validation.h"

#include "support/text.h"

namespace {

// ASCII only: every byte of a multi-byte UTF-8 character fails this test.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Integers and floating numbers both count, so [0, 1.5, -2] passes while a two-element array
// fails.
bool isVec3(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 3) return false;
    for (const auto& element : value) {
        if (!element.is_number()) return false;
    }
    return true;
}

// An empty array passes; 2.0 fails because nlohmann stores it as a floating number.
bool isIntArray(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!element.is_number_integer()) return false;
    }
    return true;
}

}  // namespace

bool isValidUserName(std::string_view name) {
    if (name.size() < 3 || name.size() > 32) return false;
    for (char c : name) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

bool isValidEmailAddress(std::string_view email) {
    if (email.empty() || email.size() > kMaxEmailLength) return false;
    for (char c : email) {
        unsigned char u = static_cast<unsigned char>(c);
        // Rejects space, control bytes and DEL; bytes of 0x80 and above pass.
        if (u <= 0x20 || u == 0x7F) return false;
    }
    size_t at = email.find('@');
    return at != std::string_view::npos && email.find('.', at + 1) != std::string_view::npos;
}

bool isValidPassword(std::string_view password) {
    // The upper limit counts bytes, the lower one characters as utf8Length counts them, so eight
    // two-byte characters (16 bytes) pass.
    return password.size() <= kMaxPasswordBytes && utf8Length(password) >= kMinPasswordLength;
}

bool isValidDatasetId(std::string_view id) {
    if (id.size() != kDatasetIdLength) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool isValidObjectName(std::string_view name) {
    if (name.empty() || name.size() > kMaxObjectNameLength) return false;
    bool onlyDots = true;
    for (char c : name) {
        if (!isNameChar(c)) return false;
        if (c != '.') onlyDots = false;
    }
    // Rejects every all-dot name such as "." or ".."; names like ".meta" are allowed.
    return !onlyDots;
}

bool splitStorageName(std::string_view full, std::string& datasetId, std::string& name) {
    size_t slash = full.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view id = full.substr(0, slash);
    std::string_view rest = full.substr(slash + 1);
    // A second '/' in the rest fails isValidObjectName because '/' is not a name character. The
    // outputs are written only on success.
    if (!isValidDatasetId(id) || !isValidObjectName(rest)) return false;
    datasetId = std::string(id);
    name = std::string(rest);
    return true;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool base64Decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    out.reserve(text.size() / 4 * 3);
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Only the final group may carry padding; '=' anywhere else makes value() return -1.
        // "xy==" gives pad 2 and "xyz=" gives pad 1.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            int v = 0;
            if (k < 4 - pad) {
                v = value(text[i + k]);
                if (v < 0) return false;
            }
            // Padded positions shift in zero bits. For "TWE=", 19<<18 | 22<<12 | 4<<6 | 0 =
            // 5071104, which yields the bytes 77 ('M') and 97 ('a'). The third byte is dropped
            // because pad is 1.
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>(group >> 16);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return true;
}

bool validateMetadata(const nlohmann::json& meta, std::string& error) {
    if (!meta.is_object()) {
        error = "\"meta\" must be an object";
        return false;
    }
    struct Key {
        const char* name;
        bool (*check)(const nlohmann::json&);
        const char* expected;
    };
    // The keys are checked in this alphabetical order, so when several are wrong the error names
    // the alphabetically first one.
    static const Key kKeys[] = {
        {"attributes",
         [](const nlohmann::json& v) {
             if (!v.is_array()) return false;
             for (const auto& a : v) {
                 if (!a.is_string()) return false;
                 const std::string& s = a.get_ref<const std::string&>();
                 if (s != "color" && s != "intensity" && s != "class") return false;
             }
             return true;
         },
         "an array of \"color\", \"intensity\", \"class\""},
        {"attribution", [](const nlohmann::json& v) { return v.is_string(); }, "a string"},
        {"blockLevels", isIntArray, "an array of integers"},
        {"classes", isIntArray, "an array of integers"},
        {"compressedSize", [](const nlohmann::json& v) { return v.is_number_unsigned(); },
         "an unsigned integer"},
        {"contentMax", isVec3, "an array of 3 numbers"},
        {"contentMin", isVec3, "an array of 3 numbers"},
        {"description", [](const nlohmann::json& v) { return v.is_string(); }, "a string"},
        {"numPoints", [](const nlohmann::json& v) { return v.is_number_unsigned(); }, "an unsigned integer"},
        {"rootLevel", [](const nlohmann::json& v) { return v.is_number_integer(); }, "an integer"},
        {"rootMax", isVec3, "an array of 3 numbers"},
        {"rootMin", isVec3, "an array of 3 numbers"},
        {"tileSize", [](const nlohmann::json& v) { return v.is_number_integer(); }, "an integer"},
        {"title", [](const nlohmann::json& v) { return v.is_string(); }, "a string"},
        {"version", [](const nlohmann::json& v) { return v.is_number_integer() && v.get<int64_t>() == 1; },
         "the integer 1"},
    };
    for (const Key& key : kKeys) {
        auto it = meta.find(key.name);
        if (it == meta.end()) {
            error = std::string("\"meta\" lacks \"") + key.name + "\"";
            return false;
        }
        // nlohmann parses a non-negative integer as unsigned, so "numPoints": 0 passes while -1 or
        // 3.0 fails. "version" accepts 1 parsed as either kind.
        if (!key.check(*it)) {
            error = std::string("\"meta\" member \"") + key.name + "\" must be " + key.expected;
            return false;
        }
    }
    return true;
}

// Both quote characters are escaped, so single- and double-quoted attributes stay closed. Every
// other byte is copied unchanged.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
