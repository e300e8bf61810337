/*
 * sitecategory.h - internals of the webfence module shared by its source
 * units, and the interface of the sibling module catlookup that it uses.
 */
#ifndef WEBFENCE_SITECATEGORY_H
#define WEBFENCE_SITECATEGORY_H

#include <linux/types.h>
#include <linux/skbuff.h>

/* Exports of catlookup (loaded before us). */
extern int mapUrlToCategory(const char *name, int kind);
extern int wcfGetUser(char *user, __be32 saddr);
extern int qv_sc_logs;
extern int qv_wcf_update;

/* mapUrlToCategory kinds */
#define SITECATEGORY_KIND_DNS		1
#define SITECATEGORY_KIND_WEB		2

/* qv_sc_logs bits */
#define SITECATEGORY_LOG_ALLOWED	1
#define SITECATEGORY_LOG_BLOCKED	2

/* sitecategory_log actions */
#define SITECATEGORY_ACTION_ALLOW	1
#define SITECATEGORY_ACTION_BLOCK	2

/* httpRedirectGen kinds */
#define SITECATEGORY_PAGE_BLOCKED	0
#define SITECATEGORY_PAGE_CAPTIVE	1

#define SITECATEGORY_NAME_ROWS		33
#define SITECATEGORY_NAME_LEN		64

struct sitecategory_name {
	int index;
	char name[SITECATEGORY_NAME_LEN];
};

extern const struct sitecategory_name
	sitecategory_names[SITECATEGORY_NAME_ROWS];

char *sitecategory_find_header(const char *haystack, const char *needle,
			       int len, int *offset);
int sitecategory_log(struct sk_buff *skb, const char *site, int index,
		     int action);

int httpRedirectGen(const char *addr, char *buf, int size, int kind);
void sitecategory_send_redirect(struct sk_buff *oldskb, int hook, int kind);
void sitecategory_send_reset(struct sk_buff *oldskb, int hook);
int ip_local_https_out(struct sk_buff *skb);
int __ip_local_https_out(struct sk_buff *skb);

#endif /* WEBFENCE_SITECATEGORY_H */
