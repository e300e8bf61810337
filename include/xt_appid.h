/*
 * xt_appid.h - rule option record of the xtables match "appid".
 *
 * Filled by the user-space rule tool and handed unchanged to the match with
 * every packet, so its layout is fixed byte for byte (264 bytes, 32-bit
 * host-order fields):
 *
 *   offset  field     meaning
 *   0       app_set   application ids 1..2048; id n is bit (n - 1) % 32
 *                     (bit 0 = least significant) of word (n - 1) / 32
 *   256     row_id    the rule's row (policy) number; 0 = never matches
 *   260     mode      APPID_MODE_POLICY = policy mode, else set mode
 *
 * Usable from kernel C, C and C++.
 */
#ifndef APPCLASS_XT_APPID_H
#define APPCLASS_XT_APPID_H

#include <linux/types.h>

#define APPID_SET_WORDS		64
#define APPID_MAX		(APPID_SET_WORDS * 32)	/* 2048 */
#define APPID_MODE_POLICY	1

struct appid_info {
	__u32 app_set[APPID_SET_WORDS];
	__s32 row_id;
	__s32 mode;
};

/* Puts application id n (1..APPID_MAX) into a rule's set. */
static inline void appid_set_add(struct appid_info *info, unsigned int n)
{
	if (n >= 1 && n <= APPID_MAX)
		info->app_set[(n - 1) / 32] |= (__u32)1 << ((n - 1) % 32);
}

#if defined(__cplusplus)
#define APPID_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define APPID_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define APPID_STATIC_ASSERT__(cond, line) typedef char appid_static_assert_##line[(cond) ? 1 : -1]
#define APPID_STATIC_ASSERT_(cond, line) APPID_STATIC_ASSERT__(cond, line)
#define APPID_STATIC_ASSERT(cond, msg) APPID_STATIC_ASSERT_(cond, __LINE__)
#endif

APPID_STATIC_ASSERT(sizeof(struct appid_info) == 264, "appid_info is 264 bytes");
APPID_STATIC_ASSERT(__builtin_offsetof(struct appid_info, app_set) == 0, "app_set at 0");
APPID_STATIC_ASSERT(__builtin_offsetof(struct appid_info, row_id) == 256, "row_id at 256");
APPID_STATIC_ASSERT(__builtin_offsetof(struct appid_info, mode) == 260, "mode at 260");

#endif /* APPCLASS_XT_APPID_H */
