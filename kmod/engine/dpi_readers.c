// SPDX-License-Identifier: GPL-2.0
/*
 * dpi_readers.c - the HTTP, TLS and DNS readers of the matcher.
 *
 * Each reads a payload given as pointer and length, never past it, and
 * fills the packet view with what the patterns compare against.  A
 * payload cut short yields what its whole parts hold: an HTTP header line
 * without its end is not taken, a server name or query name that does not
 * fit is not taken.
 */
#include "dpi_internal.h"

void dpi_set_name(struct dpi_view *v, __u8 field, const __u8 *s, __u32 len)
{
	__u32 i;

	while (len && s[len - 1] == '.')
		len--;
	if (!len || len > DPI_NAME_MAX)
		return;
	for (i = 0; i < len; i++)
		v->name[i] = dpi_lower(s[i]);
	v->name[len] = 0;
	v->name_len = len;
	v->name_field = field;
}

/* ---- HTTP ---------------------------------------------------------- */

struct http_method {
	const char *name;
	__u8 len, code;
};

static const struct http_method http_methods[] = {
	{"GET ", 4, 1},	     {"POST ", 5, 2},	{"HEAD ", 5, 3},
	{"CONNECT ", 8, 4},  {"PUT ", 4, 0},	{"DELETE ", 7, 0},
	{"OPTIONS ", 8, 0},  {"PATCH ", 6, 0},	{"TRACE ", 6, 0},
	{"PROPFIND ", 9, 0}, {"REPORT ", 7, 0},
};

struct http_header {
	const char *name; /* lower case, with the colon */
	__u8 len, field;
};

static const struct http_header http_headers[] = {
	{"host:", 5, DPI_FIELD_HOST},
	{"referer:", 8, DPI_FIELD_REFERER},
	{"user-agent:", 11, DPI_FIELD_USERAGENT},
	{"range:", 6, DPI_FIELD_RANGE},
	{"content-type:", 13, DPI_FIELD_CONTENTTYPE},
	{"server:", 7, DPI_FIELD_SERVER},
	{"cookie:", 7, DPI_FIELD_COOKIE},
	{"content-length:", 15, DPI_FIELD_COUNT},
};

static int starts_ci(const __u8 *p, __u32 len, const char *lit, __u32 n)
{
	__u32 i;

	if (len < n)
		return 0;
	for (i = 0; i < n; i++)
		if (dpi_lower(p[i]) != (__u8)lit[i])
			return 0;
	return 1;
}

/* end of the line starting at p (index of its LF), or DPI_NONE */
static __u32 line_end(const __u8 *p, __u32 len)
{
	__u32 i;

	for (i = 0; i < len; i++)
		if (p[i] == '\n')
			return i;
	return DPI_NONE;
}

static void http_host(struct dpi_view *v, const __u8 *s, __u32 n)
{
	__u32 i;

	if (n && s[0] == '[') {
		/* IPv6 literal: the name is what the brackets hold */
		for (i = 1; i < n && s[i] != ']'; i++)
			;
		if (i < n)
			dpi_set_name(v, DPI_FIELD_HOST, s + 1, i - 1);
		return;
	}
	for (i = 0; i < n && s[i] != ':'; i++)
		;
	dpi_set_name(v, DPI_FIELD_HOST, s, i);
}

static void http_clen(struct dpi_view *v, const __u8 *s, __u32 n)
{
	__u32 i, val = 0;

	if (!n || s[0] < '0' || s[0] > '9')
		return;
	for (i = 0; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
		__u32 d = (__u32)(s[i] - '0');

		val = val > (0xFFFFFFFFU - d) / 10 ? 0xFFFFFFFFU : val * 10 + d;
	}
	v->clen = val;
	v->has_clen = 1;
}

static void http_header_line(struct dpi_view *v, const __u8 *s, __u32 n)
{
	__u32 h;

	for (h = 0; h < sizeof(http_headers) / sizeof(http_headers[0]); h++) {
		const struct http_header *hd = &http_headers[h];
		const __u8 *val;
		__u32 vn;

		if (!starts_ci(s, n, hd->name, hd->len))
			continue;
		val = s + hd->len;
		vn = n - hd->len;
		while (vn && (val[0] == ' ' || val[0] == '\t')) {
			val++;
			vn--;
		}
		while (vn && (val[vn - 1] == ' ' || val[vn - 1] == '\t'))
			vn--;
		if (hd->field == DPI_FIELD_COUNT) {
			if (!v->has_clen)
				http_clen(v, val, vn);
			return;
		}
		if (v->f[hd->field].p)
			return; /* the first of repeated headers counts */
		v->f[hd->field].p = val;
		v->f[hd->field].len = vn;
		if (hd->field == DPI_FIELD_HOST)
			http_host(v, val, vn);
		return;
	}
}

static int http_start_line(struct dpi_view *v, const __u8 *p, __u32 n)
{
	__u32 m, i;

	if (starts_ci(p, n, "http/1.", 7) || starts_ci(p, n, "http/2 ", 7)) {
		i = p[5] == '2' ? 7 : 9;
		if (n < i + 3 || p[i - 1] != ' ')
			return 0;
		if (p[i] < '1' || p[i] > '5' || p[i + 1] < '0' ||
		    p[i + 1] > '9' || p[i + 2] < '0' || p[i + 2] > '9')
			return 0;
		v->http = DPI_HTTP_REPLY;
		return 1;
	}
	for (m = 0; m < sizeof(http_methods) / sizeof(http_methods[0]); m++) {
		const struct http_method *hm = &http_methods[m];
		__u32 s;

		if (n < hm->len || memcmp(p, hm->name, hm->len))
			continue;
		s = hm->len;
		for (i = s; i < n && p[i] != ' ' && p[i] != '\r'; i++)
			;
		if (i == s)
			return 0;
		v->http = DPI_HTTP_REQUEST;
		v->method = hm->code;
		v->f[DPI_FIELD_URL].p = p + s;
		v->f[DPI_FIELD_URL].len = i - s;
		return 1;
	}
	return 0;
}

void dpi_read_http(struct dpi_view *v, const __u8 *p, __u32 len)
{
	__u32 e, pos, n;

	e = line_end(p, len);
	n = e == DPI_NONE ? len : e;
	if (n && p[n - 1] == '\r')
		n--;
	if (!http_start_line(v, p, n) || e == DPI_NONE)
		return;
	pos = e + 1;
	while (pos < len) {
		e = line_end(p + pos, len - pos);
		if (e == DPI_NONE)
			return; /* a line cut by the segment end is not taken */
		n = e;
		if (n && p[pos + n - 1] == '\r')
			n--;
		if (!n)
			return; /* end of the header block */
		http_header_line(v, p + pos, n);
		pos += e + 1;
	}
}

/* ---- TLS ----------------------------------------------------------- */

static __u32 be16(const __u8 *p)
{
	return ((__u32)p[0] << 8) | p[1];
}

int dpi_tls_hello_server_name(const __u8 *hs, __u32 len, const __u8 **name,
			      __u32 *name_len)
{
	__u32 hello_end, end, pos, n;
	int cut;

	if (!hs || len < 4 || hs[0] != 1)
		return -1;
	hello_end = 4 + (((__u32)hs[1] << 16) | ((__u32)hs[2] << 8) | hs[3]);
	end = hello_end > len ? len : hello_end;
	pos = 4 + 2 + 32; /* version, random */
	if (pos + 1 > end)
		return -1;
	pos += 1 + hs[pos]; /* session id */
	if (pos + 2 > end)
		return -1;
	pos += 2 + be16(hs + pos); /* cipher suites */
	if (pos + 1 > end)
		return -1;
	pos += 1 + hs[pos]; /* compression methods */
	if (pos == hello_end)
		return 0; /* a whole hello without extensions */
	if (pos + 2 > end)
		return -1;
	n = be16(hs + pos);
	pos += 2;
	cut = pos + n > end;
	if (!cut)
		end = pos + n;
	while (pos + 4 <= end) {
		__u32 type = be16(hs + pos), elen = be16(hs + pos + 2);
		__u32 lpos, lend;

		pos += 4;
		if (type != 0) {
			pos += elen;
			continue;
		}
		if (pos + elen > end || elen < 2)
			return -1;
		lend = pos + 2 + be16(hs + pos);
		if (lend > pos + elen)
			return -1;
		for (lpos = pos + 2; lpos + 3 <= lend;) {
			__u32 nl = be16(hs + lpos + 1);

			if (lpos + 3 + nl > lend)
				return -1;
			if (hs[lpos] == 0) {
				*name = hs + lpos + 3;
				*name_len = nl;
				return 1;
			}
			lpos += 3 + nl;
		}
		return 0;
	}
	/* every extension read and none named the server */
	return cut || pos != end ? -1 : 0;
}

int dpi_read_tls_record(struct dpi_view *v, const __u8 *p, __u32 len)
{
	const __u8 *name;
	__u32 rlen, nlen;

	if (len < 6 || p[0] != 0x16 || p[1] != 3 || p[5] != 1)
		return 0;
	rlen = be16(p + 3);
	if (rlen > len - 5)
		rlen = len - 5;
	if (dpi_tls_hello_server_name(p + 5, rlen, &name, &nlen) == 1)
		dpi_set_name(v, DPI_FIELD_SNI, name, nlen);
	return 1;
}

/* ---- DNS ----------------------------------------------------------- */

int dpi_read_dns(struct dpi_view *v, const __u8 *p, __u32 len, int tcp)
{
	__u8 name[DPI_NAME_MAX + 1];
	__u32 pos = 12, n = 0;

	if (tcp) {
		/* one message with its 2-byte length in front */
		if (len < 2 || be16(p) > len - 2)
			return 0;
		len = be16(p);
		p += 2;
	}
	if (len < 12 + 1 + 4)
		return 0;
	/* a standard query with one question and nothing answered */
	if ((p[2] & 0xF8) != 0 || be16(p + 4) != 1 || be16(p + 6) != 0)
		return 0;
	for (;;) {
		__u32 l = p[pos];

		if (l == 0) {
			pos++;
			break;
		}
		if (l > 63 || pos + 1 + l >= len)
			return 0; /* compression or cut: not a plain query */
		if (n + l + 1 > DPI_NAME_MAX)
			return 0;
		if (n)
			name[n++] = '.';
		memcpy(name + n, p + pos + 1, l);
		n += l;
		pos += 1 + l;
	}
	if (pos + 4 > len || !n)
		return 0;
	dpi_set_name(v, DPI_FIELD_DNS, name, n);
	v->f[DPI_FIELD_DNS].p = v->name;
	v->f[DPI_FIELD_DNS].len = v->name_len;
	return 1;
}
