#include "host/implement.hpp"

#include <exception>

#include "results/overlap_choice.hpp"
#include "sequencer/script_context_adapter.hpp"
#include "util/logger.hpp"

namespace kesta::host {

Implement::Implement(config::ConfigStore& store) : store_(store), test_manager_(store) {
    sequencer::use_instrument_scripts(test_manager_);
}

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
    results::overlap_choice().clear();
    if (result_cache_ != nullptr) {
        try {
            result_cache_->clear_cache();
        } catch (const std::exception& e) {
            util::error("清除测试结果缓存失败:", e.what());
        }
    }
    store_.clear_config_cache();
    util::info("已清除所有缓存");
}

}  // namespace kesta::host
