#pragma once

// The local download server: the process that owns the local cache serves the synchronisation
// requests of its user's other processes (cache "socket://port/name") on 127.0.0.1:port.

#include <memory>

#include "tavrin/data_api.h"
#include "tavrin/export.h"

class TAVRIN_API DownloadServerApi {
public:
    virtual ~DownloadServerApi();
    // Serves on 127.0.0.1:port from its own threads; false when the port cannot be bound.
    virtual bool bind(int port) = 0;
    // A server over the download object (the data API's downloader); the caller keeps the
    // object alive while the server runs.
    static std::shared_ptr<DownloadServerApi> create(std::shared_ptr<Tavrin::DownloadApi> api);
};
