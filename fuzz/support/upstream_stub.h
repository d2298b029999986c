// A scripted upstream for the fuzz targets: one thread on 127.0.0.1, at a
// port the kernel picks, that takes one connection at a time, reads its
// request head and answers from a table the target fills between runs:
// the bytes given for the request's target, sent whole, then the close.
// A target without an entry gets a 404; a request without its empty line
// (one the client sent cut) gets no answer, only the close.
//
// Started once per process and reused: no waits but the client's own.
#pragma once

#include <cstddef>

// Starts the thread; later calls do nothing. The port is then fixed.
void upstream_stub_start();
int upstream_stub_port();

// Waits until the stub has closed every connection made so far: a client
// may have had all it wanted, or given up, before the stub let go of its
// side or even took the connection.
void upstream_stub_settle();

// Empties the table and the request count. Only while no request runs.
void upstream_stub_clear();

// Answers requests whose target (the text between "GET " and
// " HTTP/1.1") is path with these bytes; the first entry for a path wins.
// False when the table is full.
bool upstream_stub_answer(const char* path, size_t path_length, const char* bytes, size_t size);

// Called on the stub's thread with the number of each request, from 1,
// after its head is read and before it is answered.
void upstream_stub_on_request(void (*hook)(int number));
