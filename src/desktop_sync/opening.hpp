#pragma once
// Opening what the synced folder shows: its root, or one synced document.
// The host is asked under the coordinator lock; the open tool runs after the
// lock is released.
#include "src/desktop_sync/enrolment.hpp"

namespace kestrova::desktop_sync {

Answer show(const DesktopSync& sync, fw::Runtime& runtime, std::string_view origin);
Answer open_document(const DesktopSync& sync, fw::Runtime& runtime, std::string_view origin,
                     const base::Uuid& document);

}  // namespace kestrova::desktop_sync
