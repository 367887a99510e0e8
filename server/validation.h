// Checks of everything the server accepts from clients: account fields,
// dataset ids, storage object names, base64 text and the metadata document.
// All are pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

constexpr size_t kDatasetIdLength = 10;
constexpr size_t kMaxEmailLength = 254;
constexpr size_t kMinPasswordLength = 8;  // characters
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxObjectNameLength = 200;

// 3 to 32 of letters, digits, ".", "_", "-".
bool isValidUserName(std::string_view name);

// The client's rule (an at sign, and a full stop somewhere after the first at
// sign), at most kMaxEmailLength bytes, and no blanks or control characters.
bool isValidEmailAddress(std::string_view email);

// At least kMinPasswordLength UTF-8 characters and at most kMaxPasswordBytes bytes.
bool isValidPassword(std::string_view password);

// Exactly kDatasetIdLength characters of [a-z0-9].
bool isValidDatasetId(std::string_view id);

// One file name of letters, digits, ".", "_", "-", at most kMaxObjectNameLength
// bytes, and not made of dots only (so neither "." nor "..").
bool isValidObjectName(std::string_view name);

// Splits a storage file name "<dataset id>/<object name>"; false unless both
// parts are valid and there is exactly one "/".
bool splitStorageName(std::string_view full, std::string& datasetId, std::string& name);

// ASCII letters lowered; other bytes unchanged.
std::string asciiLower(std::string_view text);

// Strict standard base64 (padding required, no blanks); false on any other byte.
bool base64Decode(std::string_view text, std::string& out);

// Checks that `meta` is an object carrying every key of the dataset metadata
// document with the right JSON type; on failure `error` names the first fault.
// Keys beyond those are allowed.
bool validateMetadata(const nlohmann::json& meta, std::string& error);

// Text safe to place in HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view text);
