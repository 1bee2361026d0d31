// The product's own network addresses and names, kept together so a fork or a mirror
// changes them in one place.
#pragma once

namespace kelvarion::version {

inline constexpr const char* kProductName = "Kelvarion";
inline constexpr const char* kMaker = "Kelvarion";
// The web site; its origin is sent as "Origin" on every outgoing request.
inline constexpr const char* kWebsite = "https://kelvarion.dev";
inline constexpr const char* kWebsiteOrigin = "https://kelvarion.dev";
inline constexpr const char* kDocsURL = "https://kelvarion.dev/docs";
// Where release files, engine archives and the manifest are published.
inline constexpr const char* kDownloadServer = "https://downloads.kelvarion.dev";
inline constexpr const char* kDefaultManifestURL = "https://downloads.kelvarion.dev/manifest.json";
// The same manifest, read through the source repository host's raw-file address.
inline constexpr const char* kFallbackManifestURL =
    "https://raw.githubusercontent.com/kelvarion/kelvarion/main/manifest.json";
// The release page, offered when no installer fits this platform.
inline constexpr const char* kReleasePage = "https://kelvarion.dev/download";

// Sent as "X-Kelvarion-Client" on every outgoing request.
inline constexpr const char* kClientHeaderValue = "desktop-app";

}  // namespace kelvarion::version
