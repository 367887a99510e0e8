// The HTML pages of the server: a plain dataset page (metadata and
// thumbnail), the thumbnail page behind the private link, and short message
// pages. All dynamic text is HTML-escaped.
#pragma once

#include <string>

#include "server/service.h"

std::string indexPage();
std::string datasetPage(const DatasetPage& page);
// `token` is placed in the form address; `message` (plain text) is shown on top.
std::string thumbnailPage(const DatasetPage& page, const std::string& token, const std::string& message);
std::string messagePage(const std::string& title, const std::string& text);
