#pragma once
// Readers of tool output: the duration in FFmpeg's input summary, FFmpeg's
// "out_time_us=" progress lines, yt-dlp's "PG:" progress lines and FFmpeg's
// report of an output it could not finish. Also the input options that the
// duration probe shares with the conversion.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::tools {

// One yt-dlp progress line: "PG:" downloaded|total|speed|eta.
struct YtdlpProgress {
  std::optional<double> percent;  // downloaded / total * 100, when both are known and total > 0
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> speed;  // as the tool wrote it; absent when empty or "NA"
  std::optional<std::string> eta;    // likewise, in seconds

  friend bool operator==(const YtdlpProgress&, const YtdlpProgress&) = default;
};

// The FFmpeg demuxers an input of ours may be read with: every one of this
// FFmpeg (Debian 12's 5.1) that reads nothing but its own input. Left out:
// those that open other files or addresses named in or derived from the
// input (hls, dash, concat, imf, mlv's sibling chunks, vobsub's .sub, the
// image2 patterns with alias_pix and brender_pix), the network ones (rtp,
// rtsp, sdp, sap) and the devices (alsa, fbdev, iec61883, jack, kmsgrab,
// lavfi, libcdio, libdc1394, openal, oss, pulse, video4linux2, x11grab).
// mov follows external data references only with -enable_drefs, off by
// default.
inline constexpr std::string_view MEDIA_INPUT_FORMATS =
    "3dostr,4xm,aa,aac,aax,ac3,ace,acm,act,adf,adp,ads,adx,aea,afc,aiff,aix,alaw,alp,amr,"
    "amrnb,amrwb,anm,apc,ape,apm,apng,aptx,aptx_hd,aqtitle,argo_asf,argo_brp,argo_cvg,asf,"
    "asf_o,ass,ast,au,av1,avi,avr,avs,avs2,avs3,bethsoftvid,bfi,bfstm,bin,bink,binka,bit,"
    "bitpacked,bmp_pipe,bmv,boa,brstm,c93,caf,cavsvideo,cdg,cdxl,cine,codec2,codec2raw,"
    "cri_pipe,data,daud,dcstr,dds_pipe,derf,dfa,dfpwm,dhav,dirac,dnxhd,dpx_pipe,dsf,dsicin,"
    "dss,dts,dtshd,dv,dvbsub,dvbtxt,dxa,ea,ea_cdata,eac3,epaf,exr_pipe,f32be,f32le,f64be,"
    "f64le,ffmetadata,film_cpk,filmstrip,fits,flac,flic,flv,frm,fsb,fwse,g722,g723_1,g726,"
    "g726le,g729,gdv,gem_pipe,genh,gif,gif_pipe,gsm,gxf,h261,h263,h264,hca,hcom,hevc,hnm,ico,"
    "idcin,idf,iff,ifv,ilbc,image2pipe,ingenient,ipmovie,ipu,ircam,iss,iv8,ivf,ivr,j2k_pipe,"
    "jacosub,jpeg_pipe,jpegls_pipe,jpegxl_pipe,jv,kux,kvag,libgme,libopenmpt,live_flv,lmlm4,"
    "loas,lrc,luodat,lvf,lxf,m4v,matroska,mca,mcc,mgsts,microdvd,mjpeg,mjpeg_2000,mlp,mm,mmf,"
    "mods,moflex,mov,mp3,mpc,mpc8,mpeg,mpegts,mpegtsraw,mpegvideo,mpjpeg,mpl2,mpsub,msf,"
    "msnwctcp,msp,mtaf,mtv,mulaw,musx,mv,mvi,mxf,mxg,nc,nistsphere,nsp,nsv,nut,nuv,obu,ogg,"
    "oma,paf,pam_pipe,pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgmyuv_pipe,pgx_pipe,phm_pipe,"
    "photocd_pipe,pictor_pipe,pjs,pmp,png_pipe,pp_bnk,ppm_pipe,psd_pipe,psxstr,pva,pvf,qcp,"
    "qdraw_pipe,qoi_pipe,r3d,rawvideo,realtext,redspark,rl2,rm,roq,rpl,rsd,rso,s16be,s16le,"
    "s24be,s24le,s32be,s32le,s337m,s8,sami,sbc,sbg,scc,scd,sdr2,sds,sdx,ser,sga,sgi_pipe,shn,"
    "siff,simbiosis_imx,sln,smjpeg,smk,smush,sol,sox,spdif,srt,stl,subviewer,subviewer1,"
    "sunrast_pipe,sup,svag,svg_pipe,svs,swf,tak,tedcaptions,thp,tiertexseq,tiff_pipe,tmv,"
    "truehd,tta,tty,txd,ty,u16be,u16le,u24be,u24le,u32be,u32le,u8,v210,v210x,vag,vbn_pipe,vc1,"
    "vc1test,vidc,vividas,vivo,vmd,voc,vpk,vplayer,vqf,w64,wav,wc3movie,webm_dash_manifest,"
    "webp_pipe,webvtt,wsaud,wsd,wsvqa,wtv,wv,wve,xa,xbin,xbm_pipe,xmv,xpm_pipe,xvag,xwd_pipe,"
    "xwma,yop,yuv4mpegpipe";

// "-format_whitelist" MEDIA_INPUT_FORMATS "-i" input: FFmpeg refuses an
// input whose format is off the list ("Format not on whitelist"), nested
// opens included, so a run reads the input file alone.
std::vector<std::string> media_input_args(const std::filesystem::path& input);

// Runs `ffmpeg -hide_banner <media_input_args>`, reads both of its streams
// to their ends (no time limit) and reads the duration from its standard
// error. Absent when FFmpeg cannot be started or waited for, when it refuses
// the input, or when the summary has no readable duration.
boost::asio::awaitable<std::optional<double>> probe_duration(std::filesystem::path ffmpeg,
                                                             std::filesystem::path input);

// The duration in seconds after the first "Duration: " of FFmpeg's error
// text: hours:minutes:seconds up to the next "," (or the end of the text).
std::optional<double> parse_duration_summary(std::string_view stderr_text);

// "out_time_us=" at the very start, then an unsigned integer (white space
// around it allowed).
std::optional<std::uint64_t> parse_out_time_us(std::string_view line);

// Absent unless the trimmed line starts with "PG:" and has at least four
// "|"-separated fields; then a YtdlpProgress, even with every field absent.
std::optional<YtdlpProgress> parse_ytdlp_progress(std::string_view line);

// Watches FFmpeg's standard error, fed in pieces as it comes, for the report
// that an output file could not be finished: writing the trailer or closing
// the file failed (a full disk, say). FFmpeg 5 logs that and still exits
// with 0, leaving a torn file behind.
class UnfinishedOutputWatch {
 public:
  void feed(std::string_view bytes);
  bool seen() const noexcept { return seen_; }

 private:
  std::string tail_;  // the end of the text so far: a report split between pieces is still found
  bool seen_ = false;
};

}  // namespace korvella::tools
