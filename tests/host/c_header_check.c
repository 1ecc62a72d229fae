/* The interface header compiles as C, as a C caller sees it. */
#include "KestrovaFileProviderHost/include/kestrova_sync.h"

#include <stddef.h>

/* Assigns each entry to a function pointer with the signature a C caller relies on, so a header
   that is not valid C, or a changed signature, is caught when compiling; the C++ test calls it and
   expects 1. */
int kestrova_sync_header_is_c(void) {
  char* (*load)(void) = kestrova_sync_load;
  int32_t (*start)(const char*) = kestrova_sync_start;
  int32_t (*stop)(void) = kestrova_sync_stop;
  int32_t (*refresh)(void) = kestrova_sync_refresh;
  char* (*location)(void) = kestrova_sync_location;
  char* (*path)(const char*) = kestrova_sync_path;
  char* (*recoveries)(void) = kestrova_sync_recoveries;
  int32_t (*finish)(const char*) = kestrova_sync_finish_recovery;
  void (*release)(char*) = kestrova_sync_free;
  return load != NULL && start != NULL && stop != NULL && refresh != NULL && location != NULL && path != NULL &&
         recoveries != NULL && finish != NULL && release != NULL;
}
