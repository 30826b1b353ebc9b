// The monitoring data that operators ask for: each command runs one thread that copies what the
// monitors already gathered, converts it and uploads it with one call of a fresh Connection.
#pragma once

#include <mutex>
#include <string>

// Taken by get_all_statistics_thread while it gathers: two requests gather one after the other.
extern std::mutex all_statistics_mutex;

void get_all_statistics_thread();
void get_ports_status_thread();
void get_certificates_thread();
void get_urls_thread();
void get_url_response_time_history_thread(const std::string& key);
void get_ping_responses_thread();
void get_ping_response_history_thread(const std::string& key);
