#ifndef KESTROVA_SYNC_H
#define KESTROVA_SYNC_H
/*
 * The file-provider host's only entrance. Strings are NUL-terminated UTF-8.
 * Every entry blocks its caller until the host's work is done.
 *
 * A returned string is allocated by the host: the caller copies it and gives
 * it back at once with kestrova_sync_free (never with NULL). NULL stands for
 * no value. A status is 0 for success and 1 for a failure the host has
 * already logged.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stored grant as JSON, or NULL (never logged). */
char* kestrova_sync_load(void);
/* Takes a grant as JSON; registers the domain and stores the grant. */
int32_t kestrova_sync_start(const char* grant_json);
/* Clears the grant, removes the domain and resets the projection. */
int32_t kestrova_sync_stop(void);
/* Signals the working set and starts a background replay of pending writes;
   returns without waiting for the replay. */
int32_t kestrova_sync_refresh(void);
/* File-system path of the synced folder, or NULL. */
char* kestrova_sync_location(void);
/* File-system path of a document given as hyphenated UUID text, or NULL
   (a text that is not a UUID is not logged). */
char* kestrova_sync_path(const char* document_uuid);
/* JSON array of the recoverable writes ("[]" when none), or NULL (never
   logged). */
char* kestrova_sync_recoveries(void);
/* Takes {"operation": UUID, "result": {"documentId", "versionId"}}. */
int32_t kestrova_sync_finish_recovery(const char* completion_json);
/* Releases a string returned by one of the entries above. */
void kestrova_sync_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
