/*
 * Turns an IP protocol number and a port into a service name by binary search in one of two
 * constant tables, one for TCP and one for UDP. ServiceName picks the table and find searches it;
 * a miss at either step gives an empty view, not an error, so callers test for emptiness. The
 * names are string literals, so a returned view stays valid for the whole run of the program.
 * Nothing here changes after compilation, so calls from several threads need no lock.
 */
#include "tunnelpolicy/service_names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tollgate::tunnelpolicy {

namespace {

using Entry = std::pair<uint16_t, std::string_view>;

// The registered service names of the well-known ports most hosts know, by port.
constexpr std::array<Entry, 218> kTCP = {{
    {1, "tcpmux"}, {7, "echo"}, {9, "discard"}, {11, "systat"}, {13, "daytime"}, {15, "netstat"},
    {17, "qotd"}, {19, "chargen"}, {20, "ftp-data"}, {21, "ftp"}, {22, "ssh"}, {23, "telnet"},
    {25, "smtp"}, {37, "time"}, {43, "whois"}, {49, "tacacs"}, {53, "domain"}, {70, "gopher"},
    {79, "finger"}, {80, "http"}, {88, "kerberos"}, {102, "iso-tsap"}, {104, "acr-nema"},
    {106, "poppassd"}, {110, "pop3"}, {111, "sunrpc"}, {113, "auth"}, {119, "nntp"},
    {135, "epmap"}, {139, "netbios-ssn"}, {143, "imap"}, {161, "snmp"}, {162, "snmp-trap"},
    {163, "cmip-man"}, {164, "cmip-agent"}, {174, "mailq"}, {179, "bgp"}, {199, "smux"},
    {209, "qmtp"}, {210, "z3950"}, {345, "pawserv"}, {346, "zserv"}, {369, "rpc2portmap"},
    {370, "codaauth2"}, {389, "ldap"}, {427, "svrloc"}, {443, "https"}, {444, "snpp"},
    {445, "microsoft-ds"}, {464, "kpasswd"}, {465, "submissions"}, {487, "saft"}, {512, "exec"},
    {513, "login"}, {514, "shell"}, {515, "printer"}, {538, "gdomap"}, {540, "uucp"},
    {543, "klogin"}, {544, "kshell"}, {548, "afpovertcp"}, {554, "rtsp"}, {563, "nntps"},
    {587, "submission"}, {607, "nqs"}, {628, "qmqp"}, {631, "ipp"}, {636, "ldaps"}, {646, "ldp"},
    {655, "tinc"}, {706, "silc"}, {749, "kerberos-adm"}, {750, "kerberos4"},
    {751, "kerberos-master"}, {754, "krb-prop"}, {775, "moira-db"}, {777, "moira-update"},
    {783, "spamd"}, {853, "domain-s"}, {871, "supfilesrv"}, {873, "rsync"}, {989, "ftps-data"},
    {990, "ftps"}, {992, "telnets"}, {993, "imaps"}, {995, "pop3s"}, {1080, "socks"},
    {1093, "proofd"}, {1094, "rootd"}, {1099, "rmiregistry"}, {1127, "supfiledbg"},
    {1178, "skkserv"}, {1194, "openvpn"}, {1236, "rmtcfg"}, {1313, "xtel"}, {1314, "xtelw"},
    {1352, "lotusnote"}, {1433, "ms-sql-s"}, {1524, "ingreslock"}, {1645, "datametrics"},
    {1646, "sa-msg-port"}, {1649, "kermit"}, {1677, "groupwise"}, {1812, "radius"},
    {1813, "radius-acct"}, {2000, "cisco-sccp"}, {2049, "nfs"}, {2086, "gnunet"},
    {2101, "rtcm-sc104"}, {2119, "gsigatekeeper"}, {2121, "iprop"}, {2135, "gris"},
    {2401, "cvspserver"}, {2430, "venus"}, {2431, "venus-se"}, {2432, "codasrv"},
    {2433, "codasrv-se"}, {2583, "mon"}, {2600, "zebrasrv"}, {2601, "zebra"}, {2602, "ripd"},
    {2603, "ripngd"}, {2604, "ospfd"}, {2605, "bgpd"}, {2606, "ospf6d"}, {2607, "ospfapi"},
    {2608, "isisd"}, {2628, "dict"}, {2792, "f5-globalsite"}, {2811, "gsiftp"}, {2947, "gpsd"},
    {3050, "gds-db"}, {3205, "isns"}, {3260, "iscsi-target"}, {3306, "mysql"},
    {3389, "ms-wbt-server"}, {3493, "nut"}, {3632, "distcc"}, {3689, "daap"}, {3690, "svn"},
    {4031, "suucp"}, {4094, "sysrqd"}, {4190, "sieve"}, {4353, "f5-iquery"}, {4369, "epmd"},
    {4373, "remctl"}, {4460, "ntske"}, {4557, "fax"}, {4559, "hylafax"}, {4691, "mtn"},
    {4899, "radmin-port"}, {4949, "munin"}, {5060, "sip"}, {5061, "sip-tls"},
    {5222, "xmpp-client"}, {5269, "xmpp-server"}, {5308, "cfengine"}, {5432, "postgresql"},
    {5556, "freeciv"}, {5666, "nrpe"}, {5667, "nsca"}, {5671, "amqps"}, {5672, "amqp"},
    {5680, "canna"}, {6000, "x11"}, {6001, "x11-1"}, {6002, "x11-2"}, {6003, "x11-3"},
    {6004, "x11-4"}, {6005, "x11-5"}, {6006, "x11-6"}, {6007, "x11-7"}, {6346, "gnutella-svc"},
    {6347, "gnutella-rtr"}, {6379, "redis"}, {6444, "sge-qmaster"}, {6445, "sge-execd"},
    {6446, "mysql-proxy"}, {6514, "syslog-tls"}, {6566, "sane-port"}, {6667, "ircd"},
    {6697, "ircs-u"}, {7000, "bbs"}, {7100, "font-service"}, {8021, "zope-ftp"},
    {8080, "http-alt"}, {8081, "tproxy"}, {8088, "omniorb"}, {8140, "puppet"},
    {8990, "clc-build-daemon"}, {9098, "xinetd"}, {9101, "bacula-dir"}, {9102, "bacula-fd"},
    {9103, "bacula-sd"}, {9418, "git"}, {9667, "xmms2"}, {9673, "zope"}, {10000, "webmin"},
    {10050, "zabbix-agent"}, {10051, "zabbix-trapper"}, {10080, "amanda"}, {10081, "kamanda"},
    {10082, "amandaidx"}, {10083, "amidxtape"}, {10809, "nbd"}, {11112, "dicom"}, {11371, "hkp"},
    {17004, "sgi-cad"}, {17500, "db-lsp"}, {22125, "dcap"}, {22128, "gsidcap"}, {22273, "wnn6"},
    {24554, "binkp"}, {27374, "asp"}, {30865, "csync2"}, {57000, "dircproxy"}, {60177, "tfido"},
    {60179, "fido"},
}};

// Kept apart from the TCP table because one port can carry different names: 514 is "syslog" here
// but "shell" there, and 513 is "who" against "login". In both tables the rows must rise by port
// with one row per port, or the binary search can miss entries. The array size must follow each
// added or removed row: too many rows do not compile, while too few leave zero-port entries at the
// end, which breaks the order.
constexpr std::array<Entry, 95> kUDP = {{
    {7, "echo"}, {9, "discard"}, {13, "daytime"}, {19, "chargen"}, {21, "fsp"}, {37, "time"},
    {49, "tacacs"}, {53, "domain"}, {67, "bootps"}, {68, "bootpc"}, {69, "tftp"}, {88, "kerberos"},
    {111, "sunrpc"}, {123, "ntp"}, {137, "netbios-ns"}, {138, "netbios-dgm"}, {161, "snmp"},
    {162, "snmp-trap"}, {163, "cmip-man"}, {164, "cmip-agent"}, {177, "xdmcp"}, {213, "ipx"},
    {319, "ptp-event"}, {320, "ptp-general"}, {369, "rpc2portmap"}, {370, "codaauth2"},
    {371, "clearcase"}, {389, "ldap"}, {427, "svrloc"}, {443, "https"}, {464, "kpasswd"},
    {500, "isakmp"}, {512, "biff"}, {513, "who"}, {514, "syslog"}, {517, "talk"}, {518, "ntalk"},
    {520, "route"}, {538, "gdomap"}, {546, "dhcpv6-client"}, {547, "dhcpv6-server"}, {554, "rtsp"},
    {623, "asf-rmcp"}, {636, "ldaps"}, {646, "ldp"}, {655, "tinc"}, {750, "kerberos4"},
    {751, "kerberos-master"}, {752, "passwd-server"}, {779, "moira-ureg"}, {853, "domain-s"},
    {1194, "openvpn"}, {1210, "predict"}, {1434, "ms-sql-m"}, {1645, "datametrics"},
    {1646, "sa-msg-port"}, {1701, "l2f"}, {1812, "radius"}, {1813, "radius-acct"}, {2049, "nfs"},
    {2086, "gnunet"}, {2101, "rtcm-sc104"}, {2102, "zephyr-srv"}, {2103, "zephyr-clt"},
    {2104, "zephyr-hm"}, {2430, "venus"}, {2431, "venus-se"}, {2432, "codasrv"},
    {2433, "codasrv-se"}, {2583, "mon"}, {3130, "icpv2"}, {3205, "isns"}, {3493, "nut"},
    {4500, "ipsec-nat-t"}, {4569, "iax"}, {5060, "sip"}, {5061, "sip-tls"}, {5353, "mdns"},
    {5555, "rplay"}, {6346, "gnutella-svc"}, {6347, "gnutella-rtr"}, {6696, "babel"},
    {7000, "afs3-fileserver"}, {7001, "afs3-callback"}, {7002, "afs3-prserver"},
    {7003, "afs3-vlserver"}, {7004, "afs3-kaserver"}, {7005, "afs3-volser"}, {7007, "afs3-bos"},
    {7008, "afs3-update"}, {7009, "afs3-rmtsys"}, {17001, "sgi-cmsd"}, {17002, "sgi-crsd"},
    {17003, "sgi-gcd"}, {27374, "asp"},
}};

// The table size is deduced, so both tables share this one search. It needs about eight
// comparisons for the larger one. Looking up 54 in the UDP table stops at the row for 67, the
// first port not below it; 67 is not 54, so the result is empty.
template <size_t N>
std::string_view find(const std::array<Entry, N>& table, uint16_t port) {
  // The comparison takes an entry on the left and a bare port on the right, the argument order
  // lower_bound uses, so no dummy entry has to be built for the search.
  auto it = std::lower_bound(table.begin(), table.end(), port,
                             [](const Entry& e, uint16_t p) { return e.first < p; });
  // The end test has to come first, because a port above the last row, such as 65535, leaves
  // nothing to dereference. The equality test then tells a real match from the next higher port.
  return it != table.end() && it->first == port ? it->second : std::string_view();
}

}  // namespace

// `port` is an ordinary number, not the two bytes as they stand in the packet: a caller must
// already have put 0x01 0xbb together as 443.
std::string_view ServiceName(uint8_t protocol, uint16_t port) {
  // 6 is TCP and 17 below is UDP, as in the IP header. There is no falling back from one table to
  // the other: port 22 is "ssh" for TCP and has no name for UDP.
  if (protocol == 6) return find(kTCP, port);
  if (protocol == 17) return find(kUDP, port);
  // Other protocols, ICMP among them, have no name whatever the port. The view returned here has a
  // null data pointer, so use it by its size and not as a C string.
  return {};
}

}  // namespace tollgate::tunnelpolicy
