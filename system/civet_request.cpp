// The request object of the server wrapper (see civet_request.h).
#include "system/civet_request.h"

#include "system/civet_workers.h"

CivetRequest::~CivetRequest() {
    if (held_) held_->release(*this);
}
