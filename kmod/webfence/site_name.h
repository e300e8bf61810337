/*
 * site_name.h - the site a request names, read from the request's bytes:
 * the Host header of an HTTP request, the server name of a TLS ClientHello,
 * the question of a DNS query.
 *
 * Plain C over a pointer and a length, with no kernel or C library
 * dependency, so that the same code runs in the module and in user-space
 * tests and fuzzers. Every read stays inside the length given; each parser
 * takes one forward pass over the bytes.
 */
#ifndef WEBFENCE_SITE_NAME_H
#define WEBFENCE_SITE_NAME_H

#define SITE_HOST_MAX	1024	/* host characters, the buffer holds one more */
#define SITE_SNI_SIZE	1024	/* server name buffer, with its zero */
#define SITE_DNS_SIZE	1024	/* DNS name buffer, with its zero */

/*
 * Offset of the first occurrence of needle (nlen bytes) in the first len
 * bytes of p, or -1. Positions holding CR or LF are never the start of a
 * match; the comparison is exact.
 */
int site_find(const unsigned char *p, int len, const char *needle, int nlen);

/*
 * HTTP request (p: TCP payload of len bytes). A request of at least 16
 * bytes that starts with "GET " or "POST " and holds "Host: " anywhere
 * gives 1 and its host value in host: the bytes after "Host: " up to CR,
 * LF, a zero byte or the end, at most SITE_HOST_MAX of them, zero
 * terminated. Anything else gives 0.
 */
int site_http_host(const unsigned char *p, int len,
		   char host[SITE_HOST_MAX + 1]);

/*
 * 1 when the request's first "Referer: " value, without a leading
 * "http://", taken to at most SITE_HOST_MAX characters (7 fewer after
 * "http://") and cut at its first "/", is not empty and equals host.
 */
int site_http_referrer_is_host(const unsigned char *p, int len,
			       const char *host);

/*
 * TLS ClientHello (p: TCP payload of len bytes). A whole handshake record
 * in this segment whose server-name extension has a host-name entry gives
 * 1 and that name in name (at most SITE_SNI_SIZE - 1 bytes, cut at a zero
 * byte, zero terminated). Anything else gives 0.
 */
int site_tls_server_name(const unsigned char *p, int len,
			 char name[SITE_SNI_SIZE]);

/*
 * DNS message of len bytes (the UDP payload). A standard query with one
 * question of type A, class IN, whose type and class end the message,
 * gives 1 and the question's labels joined by dots in name (empty for the
 * root). A name whose labels run into the type and class or past the
 * buffer is malformed: 0, as for anything else.
 */
int site_dns_query_name(const unsigned char *msg, int len,
			char name[SITE_DNS_SIZE]);

#endif /* WEBFENCE_SITE_NAME_H */
