/*
 * Renders the error page from embedded templates and answers requests for the embedded assets.
 * Make loads the templates once and hands out a const object; from then on RenderError reads the
 * current support and branding settings at each call, filters them through FillErrorData and
 * passes the result to Render. Template values are matched to names by position alone, so
 * fieldNames and Render have to change together. ServeAsset works apart from the templates: it
 * reduces the request path to a clean form and looks for an exact name among the embedded files.
 */
#include "web/pages.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

#include "base/log.h"
#include "web/pages_assets.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

constexpr std::string_view kTemplateDir = "templates/";
constexpr std::string_view kNotFound = "404 page not found\n";

// The fields the templates may name, in errorData's order.
std::vector<std::string> fieldNames() {
  // The position is the link to the values: Render's array must hold the same nine fields in this
  // order, or a template shows one field's text under another's name.
  return {"Message",
          "Title",
          "Timestamp",
          "ReferenceID",
          "ErrorSupportMessage",
          "ErrorSupportLinkURL",
          "ErrorSupportLinkTitle",
          "BrandingLogo",
          "BrandingBackgroundColor"};
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// An allow-list of schemes: an empty link, a relative one or a "javascript:" one fails. The colon
// belongs to the prefix, so "httpx:" does not pass as "http:".
bool allowedHelpLink(std::string_view url) {
  return hasPrefixFold(url, "http:") || hasPrefixFold(url, "https:") ||
         hasPrefixFold(url, "mailto:");
}

// Narrower than the help link: plain "http:" is refused, and of the "data:" URLs only images pass.
bool allowedLogo(std::string_view url) {
  return hasPrefixFold(url, "https:") || hasPrefixFold(url, "data:image/");
}

std::string_view contentType(std::string_view name) {
  // The extension keeps its dot and is compared case-sensitively, so "a.CSS" and a name without a
  // dot both end as application/octet-stream.
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escaped path decoded and cleaned of "." and ".." elements; empty when it cannot be decoded.
std::string cleanPath(std::string_view escaped) {
  std::string decoded;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      decoded += escaped[i];
      continue;
    }
    // Two digits must follow the '%': in "/a%4" it stands at index 2 of 4 characters, and 2 + 2 >=
    // 4 rejects the path.
    if (i + 2 >= escaped.size()) return {};
    const int hi = hexValue(escaped[i + 1]);
    const int lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return {};
    decoded += static_cast<char>(hi * 16 + lo);
    // Steps over the two digits; the loop's own increment passes the '%'. "%2e" gives 2 * 16 + 14
    // = 46, a '.'.
    i += 2;
  }
  // Splitting comes after decoding, so "%2e%2e" acts as ".." and "%2f" as a separator. The parts
  // are views into `decoded`, which must stay unchanged from here on.
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root:
      // "/../a" becomes "/a", and "/a/b/../c" becomes "/a/c".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// Whether cleaning leaves `p` as it is: nothing escaped, and no empty, "." or ".." element. The
// pages ask for their assets by such paths, and an asset is served for every one of them.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/' || p.find('%') != std::string_view::npos) return false;
  for (size_t start = 1;;) {
    const size_t slash = p.find('/', start);
    // For the last element `slash` is npos, and the huge count is cut by substr to the rest of the
    // text. A trailing "/" leaves an empty last element, which counts as not clean.
    const std::string_view part = p.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string PageTimestamp(std::chrono::system_clock::time_point t) {
  // Cut to whole seconds, as %S would otherwise print a fraction too.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

errorData FillErrorData(std::string message, std::string title, std::string reference_id,
                        std::string timestamp, const model::OrgErrorSupportInfo& support,
                        const model::OrgCustomBrandingInfo& branding) {
  const model::OrgErrorSupport& s = support.OrgErrorSupport;
  const model::OrgCustomBranding& b = branding.OrgCustomBranding;
  errorData d;
  d.Message = std::move(message);
  d.Title = std::move(title);
  d.Timestamp = std::move(timestamp);
  d.ReferenceID = std::move(reference_id);
  d.ErrorSupportMessage = s.ErrorSupportMessage;
  // The link and its title go together: a refused URL leaves both empty, while the support message
  // above is still shown.
  if (allowedHelpLink(s.ErrorSupportLinkURL)) {
    d.ErrorSupportLinkURL = s.ErrorSupportLinkURL;
    d.ErrorSupportLinkTitle = s.ErrorSupportLinkTitle;
  }
  if (allowedLogo(b.BrandingLogo)) d.BrandingLogo = b.BrandingLogo;
  d.BrandingBackgroundColor = EscapeCSS(b.BrandingBackgroundColor);
  return d;
}

webHTMLFSAndHandler::webHTMLFSAndHandler(const model::secpolicy::OrgErrorSupportInfo& support,
                                         const model::secpolicy::OrgCustomBrandingInfo& branding)
    : support_(support), branding_(branding), templates_(fieldNames()) {}

base::Result<std::shared_ptr<const webHTMLFSAndHandler>> webHTMLFSAndHandler::Make(
    const model::secpolicy::OrgErrorSupportInfo& support,
    const model::secpolicy::OrgCustomBrandingInfo& branding) {
  // Templates are added through this non-const pointer; callers get a pointer to const.
  std::shared_ptr<webHTMLFSAndHandler> h(new webHTMLFSAndHandler(support, branding));
  // layout.html first: error.html calls the frame it defines.
  for (std::string_view file : {"layout.html", "error.html"}) {
    const std::string path = fmt::format("{}{}", kTemplateDir, file);
    std::string_view text;
    // Kept apart from `text`, so that an embedded file that is empty still counts as present.
    bool found = false;
    for (const EmbeddedFile& f : EmbeddedAssets()) {
      if (f.name == path) {
        text = f.data;
        found = true;
      }
    }
    if (!found) return base::Fail(fmt::format("template: missing file {}", path));
    // Registered under the bare file name, which is how Render asks for "error.html".
    if (auto st = h->templates_.Add(file, text); !st) return std::unexpected(st.error());
  }
  return h;
}

AssetAnswer webHTMLFSAndHandler::ServeAsset(std::string_view escaped_path) const {
  // Declared outside the branch because `path` may view it until the end of the function.
  std::string cleaned;
  std::string_view path = escaped_path;
  // An undecodable path comes back empty and so falls through to the 404.
  if (!alreadyClean(path)) path = cleaned = cleanPath(escaped_path);
  const std::string_view prefix = kAssetPrefix.substr(0, kAssetPrefix.size() - 1);  // no "/"
  // The "/" is checked separately, so a longer first element that merely begins with the prefix
  // does not match.
  if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/') {
    const std::string_view name = path.substr(prefix.size() + 1);
    for (const EmbeddedFile& f : EmbeddedAssets()) {
      if (f.name == name) return AssetAnswer{200, contentType(name), f.data};
    }
  }
  return AssetAnswer{404, "text/plain; charset=utf-8", kNotFound};
}

base::Result<std::string> webHTMLFSAndHandler::RenderError(
    std::string_view message, std::string_view title, std::string_view reference_id,
    std::chrono::system_clock::time_point now) const {
  // Read at each call, so a page follows the settings of the moment; both results are held until
  // FillErrorData has copied from them.
  const auto support = support_.Get();
  const auto branding = branding_.Get();
  return Render(FillErrorData(std::string(message), std::string(title), std::string(reference_id),
                              PageTimestamp(now), *support, *branding));
}

base::Result<std::string> webHTMLFSAndHandler::Render(const errorData& d) const {
  // Views into `d`, in fieldNames' order; `d` must outlive the Execute call.
  const std::array<std::string_view, 9> values = {d.Message,
                                                  d.Title,
                                                  d.Timestamp,
                                                  d.ReferenceID,
                                                  d.ErrorSupportMessage,
                                                  d.ErrorSupportLinkURL,
                                                  d.ErrorSupportLinkTitle,
                                                  d.BrandingLogo,
                                                  d.BrandingBackgroundColor};
  auto page = templates_.Execute("error.html", values);
  // Logged here and still returned, so the caller has to deal with the failure.
  if (!page) log::Error("error rendering template error.html: {}", page.error().message());
  return page;
}

std::shared_ptr<const webHTMLFSAndHandler> InitHTMLFSAndHandler(
    const model::secpolicy::OrgErrorSupportInfo& support,
    const model::secpolicy::OrgCustomBrandingInfo& branding) {
  log::Info("initialising HTML filesystem and handler");
  auto made = webHTMLFSAndHandler::Make(support, branding);
  if (!made) {
    log::Error("error parsing template files: {}", made.error().message());
    // Null tells the caller that a template was missing or was not accepted; the reason is only in
    // the log.
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace tollgate::web
