/*
 * Builds each page as an HTML string. layout wraps a body with the doctype, an escaped title and
 * an inline style sheet. datasetPage and thumbnailPage build their bodies from the thumbnail and
 * facts helpers, and messagePage from plain text. User text is escaped where it is inserted;
 * numbers go in through to_string.
 */
#include "server/pages.h"

#include "server/validation.h"
#include "support/text.h"

namespace {

// Only the title is escaped here; body is inserted as is, so callers pass HTML that is already
// escaped.
std::string layout(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           htmlEscape(title) +
           "</title>\n"
           "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto;padding:0 1em}"
           "img{max-width:100%;height:auto;border:1px solid #ccc}"
           "pre{background:#f4f4f4;padding:1em;overflow:auto}"
           "dt{font-weight:bold}</style>\n</head>\n<body>\n" +
           body + "</body>\n</html>\n";
}

// The description row appears only when the description is non-empty; every other row is always
// shown.
std::string facts(const DatasetPage& page) {
    std::string html = "<dl>\n";
    if (!page.description.empty()) {
        html += "<dt>Description</dt><dd>" + htmlEscape(page.description) + "</dd>\n";
    }
    html += "<dt>Attribution</dt><dd>" + htmlEscape(page.attribution) + "</dd>\n";
    html += "<dt>Points</dt><dd>" + std::to_string(page.numPoints) + "</dd>\n";
    // The formatted size is escaped like any other text.
    html += "<dt>Size</dt><dd>" + htmlEscape(formatSize(page.size, 1)) + "</dd>\n";
    html += "<dt>Published</dt><dd>" + htmlEscape(page.created) + "</dd>\n";
    html += "<dt>Views</dt><dd>" + std::to_string(page.views) + "</dd>\n";
    return html + "</dl>\n";
}

std::string thumbnail(const DatasetPage& page) {
    if (!page.hasThumbnail) return "<p>No thumbnail.</p>\n";
    // The stored thumbnail width and height are written as attributes on the image tag.
    return "<p><img src=\"/thumb/" + page.id + ".jpg\" width=\"" + std::to_string(page.thumbnailWidth) +
           "\" height=\"" + std::to_string(page.thumbnailHeight) + "\" alt=\"Thumbnail\"></p>\n";
}

}  // namespace

std::string indexPage() {
    return layout("vistrel-server",
                  "<h1>vistrel-server</h1>\n<p>This server hosts point cloud datasets published "
                  "with vistrel. Open a dataset by its address.</p>\n");
}

std::string datasetPage(const DatasetPage& page) {
    // The title is escaped here for the heading and again inside layout for the title element.
    std::string body = "<h1>" + htmlEscape(page.title) + "</h1>\n" + thumbnail(page) + facts(page);
    body += "<h2>Metadata</h2>\n<pre>" + htmlEscape(page.meta) + "</pre>\n";
    return layout(page.title, body);
}

std::string thumbnailPage(const DatasetPage& page, const std::string& token, const std::string& message) {
    std::string body = "<h1>Thumbnail of " + htmlEscape(page.title) + "</h1>\n";
    // The message line is left out when the message is empty.
    if (!message.empty()) body += "<p><strong>" + htmlEscape(message) + "</strong></p>\n";
    body += thumbnail(page);
    // The form posts multipart data to /<id>?setThumbnail=<token> with a file field named
    // "thumbnail". The token is escaped because it sits inside an attribute.
    body += "<form method=\"post\" enctype=\"multipart/form-data\" action=\"/" + page.id +
            "?setThumbnail=" + htmlEscape(token) +
            "\">\n<p><label>New thumbnail (JPEG, at most 2 MiB): "
            "<input type=\"file\" name=\"thumbnail\" accept=\"image/jpeg\" required></label></p>\n"
            "<p><button type=\"submit\">Upload thumbnail</button></p>\n</form>\n"
            "<p>The default view is chosen in the web viewer, which this server does not "
            "include yet.</p>\n"
            "<p>Keep the address of this page private: it lets anyone change the thumbnail.</p>\n";
    return layout("Thumbnail of " + page.title, body);
}

std::string messagePage(const std::string& title, const std::string& text) {
    // The title appears twice: in the title element through layout and in the heading here,
    // escaped each time.
    return layout(title, "<h1>" + htmlEscape(title) + "</h1>\n<p>" + htmlEscape(text) + "</p>\n");
}
