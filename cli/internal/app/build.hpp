#pragma once
// Settings of the build, one constant each; every other unit uses them by name.

#include <string_view>

namespace gorva::app::build {

// The service's domain: its host names end in it, and it names the signature namespace.
inline constexpr std::string_view ServiceDomain = "gorva.cloud";
inline constexpr std::string_view SignatureNamespace = "v0@gorva.cloud";
inline constexpr std::string_view DefaultAPI = "https://api.gorva.cloud";
inline constexpr std::string_view WorkspaceURL = "https://workspace.gorva.cloud";
inline constexpr std::string_view WebURL = "https://gorva.cloud";
inline constexpr std::string_view RestAPIURL = "https://api.gorva.cloud/v1";
inline constexpr std::string_view RestAPIDocsURL = "https://gorva.cloud/docs/api";
inline constexpr std::string_view APIKeyPrefix = "grv_";
inline constexpr std::string_view AppsDomain = "gorva.app";
inline constexpr std::string_view InternalDomain = "internal.gorva.cloud";
inline constexpr std::string_view OpenSSHWindowsURL =
    "https://learn.microsoft.com/windows-server/administration/openssh/openssh_install_firstuse";
inline constexpr std::string_view LaunchdLabel = "cloud.gorva.device";

// The short commit id the program was built from, or "dev".
extern const std::string_view Version;

}  // namespace gorva::app::build
