// HTTP/1.1 client: one request at a time over a TLS (or plain) connection
// that opens lazily and reopens after a close.
#pragma once

#include "credentials.h"
#include "httpRecords.h"
#include "netSocket.h"
#include "url.h"

namespace cvsrv {

class HttpClientImplCommon;

// Owns the implementation and deletes it, hence no copying. Create must succeed before operator->
// is used, since the pointer is null until then and is not checked; Status reports
// CVSRV_RC_GeneralFailure up to that point.
class HttpClient {
  public:
    class ImplBase {
      public:
        // Virtual because HttpClient deletes the implementation through this base type.
        virtual ~ImplBase() = default;
        virtual CVSRV_RC UseCredentials(const KLIX_CREDENTIALS* credentials) = 0;
        virtual CVSRV_RC Connect(const URL& url) = 0;
        virtual void Close() = 0;
        virtual CVSRV_RC SetHeader(const char* name, const char* value) = 0;
        virtual CVSRV_RC SendRequest(const HttpRequest& request) = 0;
        virtual CVSRV_RC ReceiveResponse(HttpResponse& response) = 0;
    };

    HttpClient() = default;
    ~HttpClient() { delete m_impl; }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Makes the implementation; the client is usable when the crypto layer started.
    static CVSRV_RC Create(HttpClient* holder);
    ImplBase* operator->() const { return m_impl; }
    ImplBase* Impl() const { return m_impl; }
    CVSRV_RC Status() const { return m_status; }

  private:
    ImplBase* m_impl = nullptr;
    CVSRV_RC m_status = CVSRV_RC_GeneralFailure;
};

// Holds what outlasts a single connection: the credentials and the headers merged into each
// request.
class HttpClientImplCommon : public HttpClient::ImplBase {
  public:
    ~HttpClientImplCommon() override { FreeCredentials(&m_credentials); }
    CVSRV_RC UseCredentials(const KLIX_CREDENTIALS* credentials) override;
    CVSRV_RC SetHeader(const char* name, const char* value) override {
        // A repeated name replaces the earlier value, except for names that take further entries,
        // such as Cookie.
        m_defaultHeaders.Set(name, value, true);
        return CVSRV_RC_Success;
    }

  protected:
    KLIX_CREDENTIALS m_credentials{};
    HttpHeaderList m_defaultHeaders;
};

class HttpClientImpl final : public HttpClientImplCommon {
  public:
    HttpClientImpl();
    ~HttpClientImpl() override { Close(); }
    CVSRV_RC Connect(const URL& url) override;
    void Close() override;
    CVSRV_RC SendRequest(const HttpRequest& request) override;
    CVSRV_RC ReceiveResponse(HttpResponse& response) override;

  private:
    // Closes the connection and hands the code back, so an error path can end in a single return
    // statement.
    CVSRV_RC Fail(CVSRV_RC rc) {
        Close();
        return rc;
    }
    CVSRV_RC ReceiveStatus(HttpResponse& response);
    CVSRV_RC ReceiveHeaders(HttpResponse& response);
    CVSRV_RC ReceiveBody(HttpResponse& response);
    CVSRV_RC ReadBytes(String& body, size_t count);
    CVSRV_RC ReadFullLine(String& line);

    bool m_usable;
    // Decides between TLS and plain text when the socket opens; Connect sets it from the URL
    // scheme.
    bool m_secure = true;
    uint32_t m_port = 0;
    String m_host;
    NetSocket m_socket;
    bool m_targetSet = false;
    // True from a fully flushed request until ReceiveResponse starts on its answer.
    bool m_responsePending = false;
};

} // namespace cvsrv
