/* Host stand-in: address families of <linux/socket.h>. */
#ifndef _LINUX_SOCKET_H
#define _LINUX_SOCKET_H

#define AF_UNSPEC	0
#define AF_INET		2
#define PF_UNSPEC	AF_UNSPEC
#define PF_INET		AF_INET

#endif /* _LINUX_SOCKET_H */
