#pragma once
// What the bundle's code signature says about who built it (the signature stand-in of the app
// shell decides it): the maker's Developer ID, an ad-hoc signature, or nothing that can be trusted.

namespace velmora::mac {

enum class MacApplicationCodeSignatureStatus { trustedDeveloperID, adHoc, unsignedInvalidOrUntrusted };

}  // namespace velmora::mac
