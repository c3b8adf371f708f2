# Every dependency is a Debian package; see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(CXXOPTS REQUIRED IMPORTED_TARGET cxxopts)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
pkg_check_modules(RTLSDR REQUIRED IMPORTED_TARGET librtlsdr)
pkg_check_modules(SOAPY REQUIRED IMPORTED_TARGET SoapySDR)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SSH2 REQUIRED IMPORTED_TARGET libssh2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-libusb)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(EIGEN3 REQUIRED IMPORTED_TARGET eigen3)
# civetweb's CMake package names a server binary that Debian ships apart; use
# the C library directly.
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
set(CIVETWEB_INCLUDE_DIRS ${CIVETWEB_INCLUDE_DIR})
add_library(tavex_civetweb INTERFACE)
target_include_directories(tavex_civetweb INTERFACE ${CIVETWEB_INCLUDE_DIR})
target_link_libraries(tavex_civetweb INTERFACE ${CIVETWEB_LIBRARY})

# liquid-dsp ships no pkg-config file. It and FFTW are linked as the loader
# links them: their per-sample functions are called directly.
find_path(LIQUID_INCLUDE_DIR liquid/liquid.h REQUIRED)
find_library(LIQUID_LIBRARY liquid REQUIRED)
find_library(FFTW3F_THREADS_LIBRARY fftw3f_threads REQUIRED)
add_library(tavex_liquid INTERFACE)
target_include_directories(tavex_liquid INTERFACE ${LIQUID_INCLUDE_DIR})
target_link_libraries(tavex_liquid INTERFACE ${LIQUID_LIBRARY} ${FFTW3F_THREADS_LIBRARY} PkgConfig::FFTW3F)

# The I/O libraries, opened at their first use (cmake/TavexLate.cmake): their
# users see the headers and call trampolines, never the library.
include(${CMAKE_CURRENT_LIST_DIR}/TavexLate.cmake)
tavex_late_library(CURL libcurl.so.4 libcurl4 "${CURL_INCLUDE_DIRS}" HEADERS curl/curl.h NAMES
  curl_easy_cleanup curl_easy_escape curl_easy_getinfo curl_easy_init curl_easy_reset curl_easy_setopt
  curl_easy_strerror curl_free curl_global_init curl_multi_add_handle curl_multi_cleanup curl_multi_info_read
  curl_multi_init curl_multi_perform curl_multi_poll curl_multi_remove_handle curl_slist_append curl_slist_free_all)
tavex_late_library(SSH2 libssh2.so.1 libssh2-1 "${SSH2_INCLUDE_DIRS}" HEADERS libssh2.h libssh2_sftp.h NAMES
  libssh2_init libssh2_knownhost_checkp libssh2_knownhost_free libssh2_knownhost_init libssh2_knownhost_readfile
  libssh2_session_block_directions libssh2_session_disconnect_ex libssh2_session_free libssh2_session_handshake
  libssh2_session_hostkey libssh2_session_init_ex libssh2_session_last_errno libssh2_session_set_blocking
  libssh2_sftp_close_handle libssh2_sftp_init libssh2_sftp_last_error libssh2_sftp_open_ex libssh2_sftp_shutdown
  libssh2_sftp_write libssh2_userauth_password_ex)
tavex_late_library(ZMQ libzmq.so.5 libzmq5 "${ZMQ_INCLUDE_DIRS}" HEADERS zmq.h NAMES
  zmq_bind zmq_close zmq_connect zmq_ctx_new zmq_ctx_term zmq_errno zmq_msg_close zmq_msg_data zmq_msg_init
  zmq_msg_recv zmq_msg_size zmq_poll zmq_send zmq_setsockopt zmq_socket zmq_strerror
  zmq_getsockopt zmq_msg_more zmq_recv zmq_msg_get zmq_ctx_set zmq_version zmq_ctx_get zmq_socket_monitor)
tavex_late_library(SQLITE3 libsqlite3.so.0 libsqlite3-0 "${SQLITE3_INCLUDE_DIRS}" HEADERS sqlite3.h NAMES
  sqlite3_close sqlite3_errmsg sqlite3_exec sqlite3_free sqlite3_open sqlite3_progress_handler
  # The statement interface, for the users of prepared statements.
  sqlite3_prepare_v2 sqlite3_step sqlite3_reset sqlite3_finalize sqlite3_clear_bindings sqlite3_bind_parameter_count
  sqlite3_bind_text sqlite3_bind_int64 sqlite3_bind_double sqlite3_bind_null sqlite3_bind_blob sqlite3_column_count
  sqlite3_column_name sqlite3_column_type sqlite3_column_text sqlite3_column_bytes sqlite3_column_int64
  sqlite3_column_double sqlite3_column_blob sqlite3_sql sqlite3_stmt_readonly sqlite3_errcode sqlite3_errstr
  sqlite3_extended_errcode sqlite3_interrupt sqlite3_busy_timeout sqlite3_changes sqlite3_last_insert_rowid
  sqlite3_open_v2 sqlite3_column_int sqlite3_config)
tavex_late_library(MOSQUITTO libmosquitto.so.1 libmosquitto1 "${MOSQUITTO_INCLUDE_DIRS}" HEADERS mosquitto.h NAMES
  mosquitto_connect_async mosquitto_connect_callback_set mosquitto_destroy mosquitto_disconnect
  mosquitto_disconnect_callback_set mosquitto_lib_init mosquitto_log_callback_set mosquitto_loop
  mosquitto_message_callback_set mosquitto_new mosquitto_pub_topic_check2 mosquitto_publish
  mosquitto_publish_callback_set mosquitto_reconnect_async mosquitto_sub_topic_check2 mosquitto_subscribe
  mosquitto_threaded_set mosquitto_username_pw_set mosquitto_validate_utf8)
tavex_late_library(ARCHIVE libarchive.so.13 libarchive13 "${ARCHIVE_INCLUDE_DIRS}" HEADERS archive.h archive_entry.h NAMES
  archive_entry_filetype archive_entry_pathname archive_entry_size archive_entry_size_is_set archive_error_string
  archive_read_data archive_read_data_skip archive_read_free archive_read_new archive_read_next_header
  archive_read_open_fd archive_read_open_memory archive_read_support_filter_all archive_read_support_format_all)
tavex_late_library(SNDFILE libsndfile.so.1 libsndfile1 "${SNDFILE_INCLUDE_DIRS}" HEADERS sndfile.h NAMES
  sf_close sf_command sf_open_fd sf_open_virtual sf_readf_float sf_readf_short sf_seek sf_set_chunk sf_strerror sf_write_sync sf_writef_float
  sf_writef_short)
