/*
 * Encodes a packed 24-bit BGR bitmap into an in-memory JPEG by driving libjpeg with custom error
 * and destination managers. EncodeJpeg checks the picture and owns the buffers, EncodeRaw makes
 * the libjpeg calls in their required order, and the destination callbacks move finished chunks
 * into a string. A fatal libjpeg error goes from ErrorExit by longjmp back into EncodeRaw, which
 * returns false, so the caller's string changes only after a complete encode.
 */
#include "http/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {

// libjpeg's default error_exit ends the process; this one jumps back to the caller.
struct TJpegError {
  // Must stay the first member: ErrorExit casts libjpeg's pointer to this field back to the whole
  // struct.
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->Message);
  std::longjmp(err->Jump, 1);
}

void SilentOutput(j_common_ptr) {}

// Collects the encoded bytes in a string; chunked so libjpeg never sees the string move.
struct TStringDestination {
  jpeg_destination_mgr Manager;
  std::string* Out;
  JOCTET Chunk[16384];
};

void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TStringDestination*>(cinfo->dest);
  d->Manager.next_output_byte = d->Chunk;
  d->Manager.free_in_buffer = sizeof(d->Chunk);
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TStringDestination*>(cinfo->dest);
  // Libjpeg calls this when the chunk is full and expects all of it to be taken, so the full size
  // is appended whatever free_in_buffer says.
  d->Out->append(reinterpret_cast<const char*>(d->Chunk), sizeof(d->Chunk));
  d->Manager.next_output_byte = d->Chunk;
  d->Manager.free_in_buffer = sizeof(d->Chunk);
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TStringDestination*>(cinfo->dest);
  // Appends only the used part of the last chunk: for 40000 bytes, two full chunks took 32768 and
  // free_in_buffer is 9152, leaving 7232.
  d->Out->append(reinterpret_cast<const char*>(d->Chunk),
                 sizeof(d->Chunk) - d->Manager.free_in_buffer);
}

// Only trivially destructible locals live between setjmp and longjmp.
bool EncodeRaw(const TBitmap24& bitmap, int quality, TStringDestination* dest, TJpegError* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->Manager);
  err->Manager.error_exit = &ErrorExit;
  err->Manager.output_message = &SilentOutput;
  err->Message[0] = '\0';
  if (setjmp(err->Jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->Manager.init_destination = &InitDestination;
  dest->Manager.empty_output_buffer = &EmptyOutputBuffer;
  dest->Manager.term_destination = &TermDestination;
  cinfo.dest = &dest->Manager;
  cinfo.image_width = static_cast<JDIMENSION>(bitmap.Width);
  cinfo.image_height = static_cast<JDIMENSION>(bitmap.Height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  // Reads in_color_space, so that is set first; it also resets the quality, so jpeg_set_quality
  // has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);  // baseline tables; no progressive mode
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bitmap.ScanLine(static_cast<int32_t>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool EncodeJpeg(const TBitmap24& bitmap, int quality, std::string& out, std::string* error) {
  if (bitmap.Width <= 0 || bitmap.Height <= 0 ||
      bitmap.Pixels.size() != static_cast<size_t>(bitmap.Width) * bitmap.Height * 3) {
    if (error) *error = "empty picture";
    return false;
  }
  std::string encoded;
  encoded.reserve(static_cast<size_t>(bitmap.Width) * bitmap.Height / 4);
  auto dest = std::make_unique<TStringDestination>();
  dest->Out = &encoded;
  auto err = std::make_unique<TJpegError>();
  if (!EncodeRaw(bitmap, quality, dest.get(), err.get())) {
    if (error) *error = err->Message;
    return false;
  }
  // Swapping spares a copy when there is nothing to append to.
  if (out.empty())
    out.swap(encoded);
  else
    out += encoded;
  return true;
}
