// Proxy settings: reader and writer of the <proxy_info> element.
#include "proxy_info.h"

#include <cstring>

#include "miofile.h"
#include "status_text.h"
#include "xml_parser.h"
#include "xml_util.h"

// Runs from the constructor and again at the start of parse, so a reused record keeps no value
// from an earlier document.
void PROXY_INFO::clear() {
    present = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = 0;
    http_server_port = 80;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    use_socks_proxy = false;
    socks_server_name[0] = 0;
    socks_server_port = 80;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
}

// Offers each tag to the field readers in turn until one takes it; tags that none of them takes
// are passed over. If the input ends before the closing tag, the fields read so far stay set, but
// present is still false.
int PROXY_INFO::parse(XML_PARSER& xp) {
    // A document states every port it means; nothing is assumed.
    clear();
    // Has to follow clear(), which sets 80: a document naming a server without a port yields port
    // 0.
    http_server_port = 0;
    socks_server_port = 0;

    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/proxy_info")) {
            // Worked out at the closing tag because the fields may come in any order. Only server
            // names count: use_http_proxy without a name leaves present false.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        // A password whose value could not be read (too long, or markup in
        // it) is skipped whole here: left in the stream, its remaining text
        // would reach a reader that reports stray text in the log.
        // A half-read password is no password.
        if (xp.match_tag("socks5_user_passwd")) {
            // Reached only after parse_str above has declined the tag. Testing for the tag earlier
            // would throw away readable passwords as well.
            socks5_user_passwd[0] = 0;
            xp.skip_unexpected("socks5_user_passwd", false, "PROXY_INFO::parse");
        } else if (xp.match_tag("http_user_passwd")) {
            http_user_passwd[0] = 0;
            xp.skip_unexpected("http_user_passwd", false, "PROXY_INFO::parse");
        }
    }
    return ERR_XML_PARSE;
}

// Flags are only turned on here, so one the document sets itself stays on without a name. A
// document with just an HTTP server name and an HTTP user name ends with use_http_proxy and
// use_http_auth true. A SOCKS user name turns on nothing.
int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) {
    // Escaped text is longer than its source, an ampersand's entity taking five characters; 2048
    // bytes give eight for each of the 256 in a field.
    char s5un[2048], s5up[2048], hun[2048], hup[2048];
    xml_escape(socks5_user_name, s5un, sizeof(s5un));
    xml_escape(socks5_user_passwd, s5up, sizeof(s5up));
    xml_escape(http_user_name, hun, sizeof(hun));
    xml_escape(http_user_passwd, hup, sizeof(hup));
    out.printf("<proxy_info>\n");
    // A false flag is expressed by leaving its element out, which parse reads back as false
    // because it clears the record first.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    // Both ports are written even when they are 80, since parse would otherwise read them back as
    // 0. The present field is not written; parse derives it again from the server names.
    out.printf(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        socks_server_name, socks_server_port, http_server_name, http_server_port,
        s5un, s5up, hun, hup, no_proxy);
    out.printf("</proxy_info>\n");
    return 0;
}
