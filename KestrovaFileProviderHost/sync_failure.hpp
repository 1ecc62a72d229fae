#pragma once
// The host's errors. A failure carries no text: only an error domain and a
// code, which is all the C interface ever logs.
#include <cstdint>
#include <expected>
#include <string>

namespace kestrova::host {

// Positions are the logged codes.
enum class SyncFailure : int {
  writeStatus = 0,
  invalidResponse = 1,
  unauthorized = 2,
  resnapshot = 3,
  unavailable = 4,
  metadataConflict = 5,
};

inline constexpr const char* kSyncFailureDomain = "KestrovaFileProviderHost.SyncFailure";
inline constexpr const char* kOSStatusDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
inline constexpr const char* kURLDomain = "NSURLErrorDomain";
inline constexpr const char* kFileProviderDomain = "NSFileProviderErrorDomain";

// Codes of the file and JSON coder errors (the platform's own numbering).
namespace cocoa {
inline constexpr long fileNoSuchFile = 4;
inline constexpr long fileReadUnknown = 256;
inline constexpr long fileReadNoPermission = 257;
inline constexpr long fileReadNoSuchFile = 260;
inline constexpr long fileWriteUnknown = 512;
inline constexpr long fileWriteInvalidFileName = 514;
inline constexpr long fileWriteFileExists = 516;
inline constexpr long coderReadCorrupt = 4864;    // type mismatch, bad data
inline constexpr long coderValueNotFound = 4865;  // missing key or null
inline constexpr long coderInvalidValue = 4866;   // encoding failed
}  // namespace cocoa

struct HostError {
  std::string domain;
  long code = 0;
  // The HTTP status of a writeStatus failure; 0 otherwise.
  int status = 0;

  static HostError sync(SyncFailure failure, int http_status = 0) {
    return {kSyncFailureDomain, static_cast<long>(failure), failure == SyncFailure::writeStatus ? http_status : 0};
  }
  static HostError posix(int err) { return {kPOSIXDomain, err, 0}; }
  static HostError cocoa(long code) { return {kCocoaDomain, code, 0}; }
  static HostError os_status(int32_t status) { return {kOSStatusDomain, static_cast<long>(status), 0}; }

  bool is(SyncFailure failure) const {
    return domain == kSyncFailureDomain && code == static_cast<long>(failure);
  }
  bool operator==(const HostError&) const = default;
};

template <class T>
using Result = std::expected<T, HostError>;
using Status = std::expected<void, HostError>;

inline std::unexpected<HostError> fail(SyncFailure failure, int http_status = 0) {
  return std::unexpected(HostError::sync(failure, http_status));
}
inline std::unexpected<HostError> fail(HostError error) { return std::unexpected(std::move(error)); }

}  // namespace kestrova::host
