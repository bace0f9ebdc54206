/*
 * Sends batches of log lines to a remote log servant. Each operation first encodes its arguments
 * into a body with a static function that needs no connection, then passes it to one shared
 * synchronous call, which can hand the reply's context back to the caller.
 */
#include "framework/rpc/log_proxy.h"

#include "framework/rpc/communicator.h"

namespace kiv {

LogProxyPtr LogProxy::stringToProxy(Communicator* communicator, const std::string& name,
                                    const std::string& setName) {
    return LogProxyPtr(new LogProxy(ServantProxyPtr(communicator->stringToProxy(name, setName))));
}

std::vector<char> LogProxy::loggerbyInfoBody(const LogInfo& info,
                                             const std::vector<std::string>& lines) {
    ZelOutputStream<BufferWriterVector> os;
    // The tags number the arguments from 1. The tags inside LogInfo start from 0 in a scope of
    // their own, so the two do not clash.
    os.write(info, 1);
    os.write(lines, 2);
    return os.takeBuffer();
}

std::vector<char> LogProxy::loggerBody(const std::string& app, const std::string& server,
                                       const std::string& file, const std::string& format,
                                       const std::vector<std::string>& lines) {
    ZelOutputStream<BufferWriterVector> os;
    os.write(app, 1);
    os.write(server, 2);
    os.write(file, 3);
    os.write(format, 4);
    os.write(lines, 5);
    return os.takeBuffer();
}

// The body is taken by value, so the bytes given to invokeSyncMove belong to this call alone.
void LogProxy::call(const std::string& operation, std::vector<char> body, const Context& context,
                    Context* responseContext) {
    std::shared_ptr<BasePacket> response = proxy_->invokeSyncMove(0, operation, body, context);
    // The swap replaces the caller's entries and does not merge them: a map holding only "a" ends
    // up with just the reply's entries.
    if (responseContext != nullptr) responseContext->swap(response->context);
}

void LogProxy::loggerbyInfo(const LogInfo& info, const std::vector<std::string>& lines,
                            const Context& context, Context* responseContext) {
    call("loggerbyInfo", loggerbyInfoBody(info, lines), context, responseContext);
}

void LogProxy::logger(const std::string& app, const std::string& server, const std::string& file,
                      const std::string& format, const std::vector<std::string>& lines,
                      const Context& context, Context* responseContext) {
    call("logger", loggerBody(app, server, file, format, lines), context, responseContext);
}

}  // namespace kiv
