// The pages a refused user sees: the 401 and 503 cards rendered from the built-in templates with
// the organisation's support text, help link, logo and header colour, and the style sheet and
// images they load, served under "/ozk_errors/".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/stores.h"
#include "web/pages_template.h"

namespace tollgate::web {

inline constexpr std::string_view kAssetPrefix = "/ozk_errors/";

inline constexpr std::string_view kUnauthorizedTitle = "Unauthorized Request";
inline constexpr std::string_view kUnauthorizedMessage =
    "You don't have permissions to access this resource. Please contact your administrator for "
    "resolution.";
inline constexpr std::string_view kUnavailableTitle = "Orwick - Service Unavailable";
inline constexpr std::string_view kUnavailableMessage =
    "The service you are trying to access is currently unavailable. Please contact your "
    "administrator for resolution.";

// What a page shows, in the order the templates know the fields.
struct errorData {
  std::string Message;
  std::string Title;
  std::string Timestamp;
  std::string ReferenceID;
  std::string ErrorSupportMessage;
  std::string ErrorSupportLinkURL;
  std::string ErrorSupportLinkTitle;
  std::string BrandingLogo;
  std::string BrandingBackgroundColor;
};

// "2006-01-02 15:04:05 UTC" of `t`.
std::string PageTimestamp(std::chrono::system_clock::time_point t);

// The organisation's texts and links as a page may show them: a help link only when it is
// http:, https: or mailto:, a logo only when it is https: or a data:image/ URL, a header colour
// only when it is a plain CSS colour. What fails is dropped, so the page falls back to no help
// button, the default logo or the default colour.
errorData FillErrorData(std::string message, std::string title, std::string reference_id,
                        std::string timestamp, const model::OrgErrorSupportInfo& support,
                        const model::OrgCustomBrandingInfo& branding);

// One file of the asset tree as an HTTP answer.
struct AssetAnswer {
  int status = 200;
  std::string_view content_type;
  std::string_view body;
};

// The installed pages: templates parsed once, the asset tree, and the two organisation stores
// the pages read on every render. Read-only once made; shared by every connection.
class webHTMLFSAndHandler {
 public:
  // Parses the built-in templates; the stores must outlive the handler.
  static base::Result<std::shared_ptr<const webHTMLFSAndHandler>> Make(
      const model::secpolicy::OrgErrorSupportInfo& support,
      const model::secpolicy::OrgCustomBrandingInfo& branding);

  // Whether a request's escaped path is the asset tree's.
  static bool IsAssetPath(std::string_view escaped_path) {
    return escaped_path.starts_with(kAssetPrefix);
  }
  // The file an asset path names, as a static file server answers: the file with its content
  // type, or 404 "404 page not found" for anything else (a missing file, a directory, a path
  // that leaves the tree).
  AssetAnswer ServeAsset(std::string_view escaped_path) const;

  // The page body for an error the caller has set the status of, with the current support and
  // branding records and `now` as its timestamp. An empty reference ID leaves the reference out.
  base::Result<std::string> RenderError(std::string_view message, std::string_view title,
                                        std::string_view reference_id,
                                        std::chrono::system_clock::time_point now) const;
  // The same with the data given whole.
  base::Result<std::string> Render(const errorData& data) const;

 private:
  webHTMLFSAndHandler(const model::secpolicy::OrgErrorSupportInfo& support,
                      const model::secpolicy::OrgCustomBrandingInfo& branding);

  const model::secpolicy::OrgErrorSupportInfo& support_;
  const model::secpolicy::OrgCustomBrandingInfo& branding_;
  PageTemplates templates_;
};

// Start-up's one call, before the proxy listens: logs "initialising HTML filesystem and
// handler" and makes the handler; a template that cannot be parsed is logged as "error parsing
// template files" and leaves none, so that no policy handler can be built.
std::shared_ptr<const webHTMLFSAndHandler> InitHTMLFSAndHandler(
    const model::secpolicy::OrgErrorSupportInfo& support,
    const model::secpolicy::OrgCustomBrandingInfo& branding);

}  // namespace tollgate::web
