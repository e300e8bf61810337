/* Host stand-in: <linux/string.h>; the C library supplies the bodies. */
#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H

#include <linux/types.h>

/* Prototypes only. The host C library supplies the bodies at link time, so module code keeps
   including the kernel-style header. */
KSTUB_BEGIN_DECLS

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
/* strlen and strnlen count bytes before the terminator; strnlen stops at n. */
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strchr(const char *s, int c);
char *strstr(const char *s, const char *needle);

KSTUB_END_DECLS

#endif /* _LINUX_STRING_H */
