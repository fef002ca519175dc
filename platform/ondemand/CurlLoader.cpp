// libcurl (the FTP and online-disk connections) and the TLS, Kerberos, LDAP and IDN libraries it
// brings in, opened at the first transfer.
#include "OnDemand.h"

#include <cstdarg>
// The forwarders take the value as libcurl does; its type-checking macros would stand in their way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace {

// return type, name, parameters, arguments
#define QV_CURL_FUNCTIONS(X) \
    X(void, curl_easy_cleanup, (CURL *curl), (curl)) \
    X(CURL *, curl_easy_init, (void), ()) \
    X(CURLcode, curl_easy_perform, (CURL *curl), (curl)) \
    X(void, curl_easy_reset, (CURL *curl), (curl)) \
    X(CURLcode, curl_global_init, (long flags), (flags)) \
    X(struct curl_slist *, curl_slist_append, (struct curl_slist *list, const char *string), (list, string)) \
    X(void, curl_slist_free_all, (struct curl_slist *list), (list))

struct Functions {
    QV_CURL_FUNCTIONS(QV_ONDEMAND_MEMBER)
    decltype(&::curl_easy_setopt) curl_easy_setopt;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo;
};

const Functions &functions()
{
    static const Functions f = [] {
        const char *const soname = QV_LIBCURL_SONAME;
        void *const library = plat::ondemand::openLibrary(soname);
        Functions r;
        QV_CURL_FUNCTIONS(QV_ONDEMAND_LOOK_UP)
        QV_ONDEMAND_LOOK_UP(, curl_easy_setopt, , )
        QV_ONDEMAND_LOOK_UP(, curl_easy_getinfo, , )
        return r;
    }();
    return f;
}

} // namespace

QV_CURL_FUNCTIONS(QV_ONDEMAND_FORWARD)

// The value's type follows from the option's number range, as libcurl reads it.
QV_ONDEMAND_EXPORT CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...)
{
    va_list ap;
    va_start(ap, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = functions().curl_easy_setopt(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = functions().curl_easy_setopt(curl, option, va_arg(ap, void *));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        result = functions().curl_easy_setopt(curl, option, va_arg(ap, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = functions().curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        result = functions().curl_easy_setopt(curl, option, va_arg(ap, void *));
    }
    va_end(ap);
    return result;
}

// Every piece of information is returned through a pointer.
QV_ONDEMAND_EXPORT CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...)
{
    va_list ap;
    va_start(ap, info);
    void *const out = va_arg(ap, void *);
    va_end(ap);
    return functions().curl_easy_getinfo(curl, info, out);
}
