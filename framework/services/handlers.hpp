/*
 * Each function takes the shared Services and returns one service's commands as a Plugin.
 * install() in services.cpp calls them all and relies on the fs_plugin result standing first in
 * its list.
 */
#pragma once
// The service modules' registration functions, one file each.
#include <memory>

#include "framework/module/handlers.hpp"
#include "framework/services/services.hpp"

namespace fw::services {

Plugin fs_plugin(std::shared_ptr<Services> s);
Plugin dialog_plugin(std::shared_ptr<Services> s);
Plugin opener_plugin(std::shared_ptr<Services> s);
Plugin os_plugin(std::shared_ptr<Services> s);
Plugin process_plugin(std::shared_ptr<Services> s);
Plugin store_plugin(std::shared_ptr<Services> s);
Plugin updater_plugin(std::shared_ptr<Services> s);
Plugin upload_plugin(std::shared_ptr<Services> s);

}  // namespace fw::services

