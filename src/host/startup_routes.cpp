/*
 * Lets a page read and dismiss one list: both handlers hold a pointer to the caller's vector, so
 * what the POST clears is gone from the next GET, which then answers an empty array.
 */
#include "host/startup_routes.hpp"

#include "util/logger.hpp"

namespace kesta::host {

void add_startup_routes(Router& router, std::vector<startup::SetAsideFile>* kept) {
    router.add_sync("GET", "/api/set_aside_files", [kept](const Request&) {
        util::Json files = util::Json::array();
        for (const auto& file : *kept)
            files.push_back(file.to_json());
        return Response::json({{"status", "success"}, {"files", std::move(files)}});
    });
    router.add_sync("POST", "/api/set_aside_files_seen", [kept](const Request&) {
        // Counted before the clear; a repeated POST logs nothing.
        if (!kept->empty()) util::info("[启动检查] 操作员已知悉另存的工程文件:", kept->size());
        kept->clear();
        return Response::json({{"status", "success"}});
    });
}

}  // namespace kesta::host
