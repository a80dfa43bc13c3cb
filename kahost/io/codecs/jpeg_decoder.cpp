#include "io/codecs/jpeg_decoder.h"

#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace kahost {

// Everything libjpeg touches, in one block of plain data: a jump out of
// the library skips no destructor. The error manager comes first, so that
// libjpeg's pointer to it is a pointer to the whole.
struct JpegState {
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_decompress_struct info;
    std::jmp_buf jump;
    bool created;
    bool warned;
    int descriptor;
    std::uint64_t offset;
    char message[JMSG_LENGTH_MAX];
    // Big enough that a read is a few system calls a megabyte, small
    // enough to stay in cache.
    JOCTET buffer[65536];
};

namespace {

JpegState& stateOf(j_common_ptr info) { return *reinterpret_cast<JpegState*>(info->err); }

[[noreturn]] void failed(j_common_ptr info)
{
    JpegState& state = stateOf(info);
    if (!state.warned)
        (*info->err->format_message)(info, state.message);
    std::longjmp(state.jump, 1);
}

// Warnings are counted (libjpeg's own count) and the first one's text
// kept; trace messages are dropped. Nothing reaches the terminal.
void message(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    JpegState& state = stateOf(info);
    if (info->err->num_warnings++ == 0 && !state.warned) {
        (*info->err->format_message)(info, state.message);
        state.warned = true;
    }
}

void silent(j_common_ptr) {}

void sourceStart(j_decompress_ptr) {}

// At the end of the file, an end-of-image marker is put in with libjpeg's
// warning of a file cut short, as its own readers of files do.
boolean sourceFill(j_decompress_ptr info)
{
    static const JOCTET end[2] = {0xff, JPEG_EOI};
    JpegState& state = *reinterpret_cast<JpegState*>(info->err);
    ssize_t n;
    do
        n = ::pread(state.descriptor, state.buffer, sizeof state.buffer, off_t(state.offset));
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        state.offset += std::uint64_t(n);
        info->src->next_input_byte = state.buffer;
        info->src->bytes_in_buffer = std::size_t(n);
    } else {
        WARNMS(info, JWRN_JPEG_EOF);
        info->src->next_input_byte = end;
        info->src->bytes_in_buffer = 2;
    }
    return TRUE;
}

void sourceSkip(j_decompress_ptr info, long count)
{
    jpeg_source_mgr& source = *info->src;
    while (count > long(source.bytes_in_buffer)) {
        count -= long(source.bytes_in_buffer);
        sourceFill(info);
    }
    if (count > 0) {
        source.next_input_byte += count;
        source.bytes_in_buffer -= std::size_t(count);
    }
}

void sourceEnd(j_decompress_ptr) {}

// Each of these calls libjpeg once, returning false where it jumped out.
// They hold no object with a destructor.

bool create(JpegState* s)
{
    s->info.err = jpeg_std_error(&s->errors);
    s->errors.error_exit = failed;
    s->errors.emit_message = message;
    s->errors.output_message = silent;
    if (setjmp(s->jump) != 0)
        return false;
    jpeg_create_decompress(&s->info);
    s->created = true;
    s->source.init_source = sourceStart;
    s->source.fill_input_buffer = sourceFill;
    s->source.skip_input_data = sourceSkip;
    s->source.resync_to_restart = jpeg_resync_to_restart;
    s->source.term_source = sourceEnd;
    s->source.next_input_byte = nullptr;
    s->source.bytes_in_buffer = 0;
    s->info.src = &s->source;
    return true;
}

bool header(JpegState* s)
{
    if (setjmp(s->jump) != 0)
        return false;
    jpeg_save_markers(&s->info, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&s->info, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&s->info, TRUE);
    jpeg_calc_output_dimensions(&s->info);
    return !s->warned;
}

bool start(JpegState* s)
{
    if (setjmp(s->jump) != 0)
        return false;
    jpeg_start_decompress(&s->info);
    return !s->warned;
}

bool rows(JpegState* s, std::size_t count, unsigned char* into, std::size_t rowBytes)
{
    if (setjmp(s->jump) != 0)
        return false;
    for (std::size_t done = 0; done < count;) {
        JSAMPROW row[16];
        const std::size_t ask = count - done < 16 ? count - done : 16;
        for (std::size_t r = 0; r < ask; ++r)
            row[r] = into + (done + r) * rowBytes;
        const JDIMENSION got = jpeg_read_scanlines(&s->info, row, JDIMENSION(ask));
        if (s->warned)
            return false;
        if (got == 0) {  // a source that never suspends gives a row a call
            std::snprintf(s->message, sizeof s->message, "%s", "no row decoded");
            return false;
        }
        done += got;
    }
    return !s->warned;
}

void destroy(JpegState* s)
{
    if (s->created && setjmp(s->jump) == 0)
        jpeg_destroy_decompress(&s->info);
}

}  // namespace

JpegDecoder::JpegDecoder(int descriptor) : state_(new JpegState())
{
    state_->descriptor = descriptor;
    if (!create(state_.get())) {
        failed_ = true;
        failure_ = state_->message;
    }
}

JpegDecoder::~JpegDecoder() { destroy(state_.get()); }

bool JpegDecoder::readHeader()
{
    if (!failed_ && !header(state_.get())) {
        failed_ = true;
        failure_ = state_->message;
    }
    return !failed_;
}

std::size_t JpegDecoder::width() const { return state_->info.output_width; }
std::size_t JpegDecoder::height() const { return state_->info.output_height; }
int JpegDecoder::components() const { return state_->info.num_components; }
int JpegDecoder::colourSpace() const { return state_->info.jpeg_color_space; }
int JpegDecoder::outputSpace() const { return state_->info.out_color_space; }
int JpegDecoder::outputComponents() const { return state_->info.output_components; }
int JpegDecoder::precision() const { return state_->info.data_precision; }
bool JpegDecoder::arithmetic() const { return state_->info.arith_code != 0; }

const JpegSegment* JpegDecoder::segments(std::size_t& count)
{
    if (segments_ == nullptr) {
        std::size_t n = 0;
        for (jpeg_saved_marker_ptr m = state_->info.marker_list; m != nullptr; m = m->next)
            ++n;
        segments_.reset(new JpegSegment[n == 0 ? 1 : n]);
        for (jpeg_saved_marker_ptr m = state_->info.marker_list; m != nullptr; m = m->next)
            segments_[segmentCount_++] = {m->marker, m->data, m->data_length};
    }
    count = segmentCount_;
    return segments_.get();
}

bool JpegDecoder::readRows(std::size_t count, unsigned char* into, std::size_t rowBytes)
{
    if (!failed_ && !started_) {
        started_ = true;
        if (!start(state_.get())) {
            failed_ = true;
            failure_ = state_->message;
        }
    }
    if (!failed_ && !rows(state_.get(), count, into, rowBytes)) {
        failed_ = true;
        failure_ = state_->message;
    }
    return !failed_;
}

}  // namespace kahost
