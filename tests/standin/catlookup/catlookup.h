/*
 * catlookup.h - test side of the catlookup stand-in.
 *
 * catlookup is the firmware's sibling kernel module that puts site names in
 * categories and names the user logged in from an address. The stand-in
 * answers from a table the test sets and records every call. It exports,
 * like the real module: mapUrlToCategory, wcfGetUser, qv_sc_logs and
 * qv_wcf_update.
 */
#ifndef CATLOOKUP_STANDIN_H
#define CATLOOKUP_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* the exports */
int mapUrlToCategory(const char *name, int kind);
int wcfGetUser(char *user, uint32_t saddr);
extern int qv_sc_logs;
extern int qv_wcf_update;

#define CATLOOKUP_MAX_ENTRIES 64
#define CATLOOKUP_MAX_CALLS 32
#define CATLOOKUP_NAME_MAX 1100 /* longer than any name the target sends */

/* Empties the tables and the call record; logs 0, qv_wcf_update 0. */
void catlookup_reset(void);
/* Answer for exactly this name (any kind); -1 when the table is full. */
int catlookup_set(const char *name, int category);
/* Answer for names not in the table (initially -1: lookup failed). */
void catlookup_set_default(int category);
/* User name for a source address as it lies in the IP header. */
int catlookup_set_user(uint32_t saddr, const char *user);

int catlookup_calls(void);              /* mapUrlToCategory calls */
const char *catlookup_call_name(int i); /* recorded name, or NULL */
int catlookup_call_kind(int i);
int catlookup_user_calls(void); /* wcfGetUser calls */
uint32_t catlookup_user_last_saddr(void);

#ifdef __cplusplus
}
#endif

#endif /* CATLOOKUP_STANDIN_H */
