/*
 * Assembles the startup context in one pass. The configuration comes first, because the version,
 * the package identity and the access authority are derived from it. A failure returns an error
 * and drops the partly built context.
 */
#include "context/app_context.hpp"

#include "context/access_authority.hpp"
#include "context/asset_table.hpp"
#include "context/default_icon.hpp"

namespace merrowtalk::context {

Result<AppContext> build_app_context(AssetTable assets, OwnCommands own) {
    AppContext ctx;
    ctx.config = build_app_config();
    ctx.assets = std::make_shared<const AssetTable>(assets);
    ctx.default_window_icon = load_default_window_icon();

    auto version = support::SemVer::parse(ctx.config.version);
    if (!version) {
        return make_error("the version \"" + ctx.config.version + "\" is not a semantic version");
    }
    PackageTexts texts = package_texts();
    // The product name is copied, so ctx.config is still complete when the authority is built from
    // it below.
    ctx.package = PackageIdentity{ctx.config.product_name, std::move(*version), texts.authors,
                                  texts.description, texts.build_package_name};

    auto authority = build_access_authority(ctx.config, own);
    if (!authority) {
        return make_error(authority.error());
    }
    ctx.authority = std::make_shared<const AccessAuthority>(std::move(authority.value()));
    return ctx;
}

} // namespace merrowtalk::context
