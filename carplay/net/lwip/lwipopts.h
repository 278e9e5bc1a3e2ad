// Options of the CarPlay program's TCP/IP stack (lwIP 2.2) on the iPhone's NCM link: IPv6 only,
// used through the socket interface from many threads, the stack's core on its own thread under
// the core lock, memory from the C library.
#ifndef VYN_CP_LWIPOPTS_H
#define VYN_CP_LWIPOPTS_H

// --- threads and locking ---
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
// Each application thread waits for the stack's answers on a semaphore of its own.
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define TCPIP_THREAD_NAME "tcpip"
#define TCPIP_THREAD_STACKSIZE 65536
#define TCPIP_THREAD_PRIO 0
#define TCPIP_MBOX_SIZE 256
#define DEFAULT_THREAD_STACKSIZE 65536
#define DEFAULT_TCP_RECVMBOX_SIZE 256
#define DEFAULT_UDP_RECVMBOX_SIZE 128
#define DEFAULT_RAW_RECVMBOX_SIZE 32
#define DEFAULT_ACCEPTMBOX_SIZE 8
// Raw stack calls from our own threads must hold the core lock: checked by the port.
#define LWIP_ASSERT_CORE_LOCKED() cp_lwip_assert_core_locked()

// --- memory: the C library's malloc and free for the heap and every pool ---
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 4
#define PBUF_POOL_BUFSIZE 1552

// --- protocols ---
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
// Audio and microphone datagrams are larger than the MTU: fragments both ways, and room for
// the dozen fragments of a 16 KB datagram (lwIP's default of 10 pbufs drops it).
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define IP_REASS_MAX_PBUFS 64
#define MEMP_NUM_REASSDATA 16
#define LWIP_ICMP6 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

// --- TCP ---
// A full Ethernet segment over IPv6 (lwIP's 536 would make the phone send the screen in small
// segments).
#define TCP_MSS 1440
#define TCP_SND_BUF 65535
#define TCP_WND 65535
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 4
#define LWIP_TCP_KEEPALIVE 1

// --- sockets ---
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define MEMP_NUM_NETCONN 32
#define MEMP_NUM_TCP_PCB 32
#define MEMP_NUM_UDP_PCB 32
#define LWIP_SOCKET_OFFSET 0
// Only the lwip_ names: the system's socket names stay the system's.
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 0
#define LWIP_SO_RCVBUF 0
#define SO_REUSE 1
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 0

// --- misc ---
#define LWIP_STATS 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_API 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

// Random numbers from the program's one generator.
#define LWIP_RAND() cp_lwip_rand()

#endif
