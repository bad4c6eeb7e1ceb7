#include "host/implement.hpp"

#include "util/logger.hpp"

namespace kesta::host {

Implement::Implement(config::ConfigStore& store) : store_(store), test_manager_(store) {}

void Implement::set_push_endpoint(util::PushEndpoint* endpoint) {
    push_endpoint_ = endpoint;
    test_manager_.set_push_endpoint(endpoint);
}

void Implement::set_executor(boost::asio::any_io_executor loop) {
    test_manager_.set_executor(std::move(loop));
}

util::Json Implement::load_run_data() {
    return test_manager_.get_ui_snapshot();
}

util::Json Implement::load_ui_status_only() {
    return test_manager_.get_ui_snapshot();
}

boost::asio::awaitable<util::Json> Implement::load_run_data_async() {
    co_return co_await test_manager_.get_current_ui_data();
}

void Implement::clear_all_caches() {
    // The overlap choice and the result cache join here once their owners exist.
    store_.clear_config_cache();
    util::info("已清除所有缓存");
}

}  // namespace kesta::host
