/* catlookup stand-in: table-driven answers and a record of every call. */
#include <stdio.h>
#include <string.h>

#include "catlookup.h"

int qv_sc_logs;
int qv_wcf_update;

struct entry {
	char name[CATLOOKUP_NAME_MAX];
	int category;
};

struct call {
	char name[CATLOOKUP_NAME_MAX];
	int kind;
};

/* 32 characters plus NUL, matching the 33 bytes wcfGetUser writes into the caller's buffer. */
struct user {
	uint32_t saddr;
	char name[33];
};

static struct entry entries[CATLOOKUP_MAX_ENTRIES];
static int nentries;
static int default_category = -1;
static struct call calls[CATLOOKUP_MAX_CALLS];
static int ncalls;
static struct user users[CATLOOKUP_MAX_ENTRIES];
static int nusers;
static int user_calls;
static uint32_t user_last_saddr;

void catlookup_reset(void)
{
	nentries = 0;
	default_category = -1;
	ncalls = 0;
	nusers = 0;
	user_calls = 0;
	user_last_saddr = 0;
	qv_sc_logs = 0;
	qv_wcf_update = 0;
}

/* Duplicate names are accepted; mapUrlToCategory answers with the first matching entry. Names
   longer than CATLOOKUP_NAME_MAX-1 are truncated. */
int catlookup_set(const char *name, int category)
{
	if (nentries == CATLOOKUP_MAX_ENTRIES)
		return -1;
	snprintf(entries[nentries].name, sizeof(entries[nentries].name), "%s",
		 name);
	entries[nentries].category = category;
	nentries++;
	return 0;
}

void catlookup_set_default(int category)
{
	default_category = category;
}

int catlookup_set_user(uint32_t saddr, const char *user)
{
	if (nusers == CATLOOKUP_MAX_ENTRIES)
		return -1;
	users[nusers].saddr = saddr;
	snprintf(users[nusers].name, sizeof(users[nusers].name), "%s", user);
	nusers++;
	return 0;
}

/* ncalls counts every call, but only the first CATLOOKUP_MAX_CALLS names and kinds are kept. The
   lookup ignores kind. */
int mapUrlToCategory(const char *name, int kind)
{
	int i;

	if (ncalls < CATLOOKUP_MAX_CALLS) {
		snprintf(calls[ncalls].name, sizeof(calls[ncalls].name), "%s",
			 name);
		calls[ncalls].kind = kind;
	}
	ncalls++;
	for (i = 0; i < nentries; i++)
		if (strcmp(entries[i].name, name) == 0)
			return entries[i].category;
	return default_category;
}

int wcfGetUser(char *user, uint32_t saddr)
{
	int i;

	/* The count and the last address are updated even when no user matches. In that case -1 is
	   returned and the buffer is left unwritten. */
	user_calls++;
	user_last_saddr = saddr;
	for (i = 0; i < nusers; i++) {
		if (users[i].saddr == saddr) {
			/* the caller's buffer holds 33 bytes */
			snprintf(user, 33, "%s", users[i].name);
			return 0;
		}
	}
	return -1;
}

int catlookup_calls(void)
{
	return ncalls;
}

const char *catlookup_call_name(int i)
{
	/* Both bounds are needed because ncalls can exceed the number of recorded calls. */
	if (i < 0 || i >= ncalls || i >= CATLOOKUP_MAX_CALLS)
		return NULL;
	return calls[i].name;
}

int catlookup_call_kind(int i)
{
	if (i < 0 || i >= ncalls || i >= CATLOOKUP_MAX_CALLS)
		return -1;
	return calls[i].kind;
}

int catlookup_user_calls(void)
{
	return user_calls;
}

uint32_t catlookup_user_last_saddr(void)
{
	return user_last_saddr;
}
