/*
 * site_name.c - the site a request names (see site_name.h).
 *
 * No library calls: the module and the user-space tests build this file
 * unchanged. The buffers handed in are only terminated, never cleared in
 * full: nothing reads past the terminating zero, and clearing a kilobyte
 * per packet costs more than the parse itself.
 */
#include "site_name.h"

static inline unsigned int get16(const unsigned char *p)
{
	return ((unsigned int)p[0] << 8) | p[1];
}

/* CR, LF and the zero byte end a header value; one compare clears the rest */
static inline int value_end(unsigned char ch)
{
	return ch <= '\r' && (ch == '\r' || ch == '\n' || ch == '\0');
}

static inline int same(const unsigned char *p, const char *text, int n)
{
	int i;

	for (i = 0; i < n; i++)
		if (p[i] != (unsigned char)text[i])
			return 0;
	return 1;
}

int site_find(const unsigned char *p, int len, const char *needle, int nlen)
{
	unsigned char first;
	int pos, last;

	if (nlen <= 0)
		return len >= 0 ? 0 : -1;
	first = needle[0];
	/* a match never starts on CR or LF */
	if (first == '\r' || first == '\n')
		return -1;
	last = len - nlen;
	for (pos = 0; pos <= last; pos++)
		if (p[pos] == first && same(p + pos + 1, needle + 1, nlen - 1))
			return pos;
	return -1;
}

/*
 * Copies the value that starts at p[start] up to CR, LF, a zero byte, the
 * end of the len bytes or max characters into buf (max + 1 bytes).
 */
static void copy_value(char *buf, int max, const unsigned char *p, int len,
		       int start)
{
	int i, n = len - start;

	if (n > max)
		n = max;
	for (i = 0; i < n; i++) {
		unsigned char ch = p[start + i];

		if (value_end(ch))
			break;
		buf[i] = ch;
	}
	buf[i] = '\0';
}

int site_http_host(const unsigned char *p, int len,
		   char host[SITE_HOST_MAX + 1])
{
	int off;

	if (len < 16)
		return 0;
	if (!same(p, "GET ", 4) && !same(p, "POST ", 5))
		return 0;
	off = site_find(p, len, "Host: ", 6);
	if (off < 0)
		return 0;
	copy_value(host, SITE_HOST_MAX, p, len, off + 6);
	return 1;
}

int site_http_referrer_is_host(const unsigned char *p, int len,
			       const char *host)
{
	int off, start, max, i;

	off = site_find(p, len, "Referer: ", 9);
	if (off < 0)
		return 0;
	start = off + 9;
	max = SITE_HOST_MAX;
	if (len - start >= 7 && same(p + start, "http://", 7)) {
		start += 7;
		max -= 7;
	}
	/* compared in place: the value ends where a copy of it would */
	for (i = 0; i < max && start + i < len; i++) {
		unsigned char ch = p[start + i];

		if (value_end(ch) || ch == '/')
			break;
		if ((unsigned char)host[i] != ch)
			return 0;
	}
	return i > 0 && host[i] == '\0';
}

/*
 * Offsets are kept in full unsigned ints: each one is checked against the
 * record size before use, and a sum that wrapped at 16 bits could walk the
 * extensions backwards for ever.
 */
int site_tls_server_name(const unsigned char *p, int len,
			 char name[SITE_SNI_SIZE])
{
	const unsigned char *ext, *sni;
	unsigned int R, s, c, m, x, E, o, l, k, n, i;

	if (len <= 4)
		return 0;
	if (p[0] != 22 || p[1] < 3)
		return 0;
	R = get16(p + 3) + 5;	/* the whole record must be here */
	if (R > (unsigned int)len)
		return 0;
	if (R <= 5 || p[5] != 1 || R <= 43)
		return 0;
	s = p[43];		/* session identifier */
	if (R < 46 + s)
		return 0;
	c = get16(p + 44 + s);	/* cipher suites */
	m = 46 + s + c;		/* compression methods */
	if (R < m + 1)
		return 0;
	x = m + 1 + p[m];	/* extensions */
	if (R < x + 2)
		return 0;
	E = get16(p + x);
	if (R < x + 2 + E)
		return 0;

	ext = p + x + 2;
	o = 0;
	for (;;) {
		if (o + 4 > E)
			return 0;
		l = get16(ext + o + 2);
		if (get16(ext + o) == 0)
			break;
		o += 4 + l;
	}
	if (o + 4 + l > E)
		return 0;

	/* server-name list: 2-byte length, then type, 2-byte length, name */
	sni = ext + o + 4;
	n = 0;
	for (k = 2; l > k + 3; k += 3 + n) {
		n = get16(sni + k + 1);
		if (n == 0 || l < k + 3 + n)
			return 0;
		if (sni[k] == 0)
			break;
	}
	if (!(l > k + 3))
		return 0;

	for (i = 0; i < n && i < SITE_SNI_SIZE - 1; i++) {
		if (sni[k + 3 + i] == '\0')
			break;
		name[i] = sni[k + 3 + i];
	}
	name[i] = '\0';
	return 1;
}

int site_dns_query_name(const unsigned char *msg, int len,
			char name[SITE_DNS_SIZE])
{
	unsigned int pos, end, n, out;
	int budget;

	if (len <= 11)
		return 0;
	if (msg[2] & 0xF8)	/* response, or not a standard query */
		return 0;
	if (get16(msg + 4) != 1)
		return 0;
	if (get16(msg + len - 4) != 1 || get16(msg + len - 2) != 1)
		return 0;

	budget = len - 16;
	end = len - 4;
	out = 0;
	for (pos = 12; pos < end && msg[pos] != 0 && budget > 0;
	     pos += 1 + n) {
		unsigned int i;

		n = msg[pos];
		if (pos + 1 + n > end || out + n + 1 > SITE_DNS_SIZE)
			return 0;
		budget -= n;
		for (i = 0; i < n; i++)
			name[out + i] = msg[pos + 1 + i];
		out += n;
		name[out++] = '.';
	}
	name[out > 0 ? out - 1 : 0] = '\0';
	return 1;
}
