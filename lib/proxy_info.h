// The volunteer's HTTP and SOCKS proxy settings (the <proxy_info> element of
// init_data.xml). The passwords are data of the record: they are written only
// into the element itself, never into a log line.
#ifndef LARKSPINDLE_PROXY_INFO_H
#define LARKSPINDLE_PROXY_INFO_H

class MIOFILE;
class XML_PARSER;

struct PROXY_INFO {
    bool present;             // a proxy server name is known (set by parse)
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];       // hosts reached without the proxy

    PROXY_INFO() { clear(); }
    // Bools false, texts empty, both ports 80.
    void clear();
    // Reads the body of <proxy_info> (start tag already read). Returns 0 or
    // ERR_XML_PARSE.
    int parse(XML_PARSER& xp);
    // parse, then turns on each use_ flag whose server or user name is given.
    int parse_config(XML_PARSER& xp);
    int write(MIOFILE& out);
};

#endif
