import { DocumentDialog } from "./dialogs";

export function TermsDialog({ onClose }: { onClose: () => void }) {
  return (
    <DocumentDialog
      labelId="terms-title"
      onClose={onClose}
      title={
        <>
          Terms of <span class="accent">Use</span>
        </>
      }
    >
      <p>
        These Terms of Use govern your use of Korvella, a desktop program that converts audio and video files and
        fetches media from YouTube on your own computer (the "Service"). The Service consists of the program's window,
        the page shown in it and the local conversion service that runs on your computer while the program is open.
      </p>
      <p>
        By installing, opening or using the Service you accept these terms. If you do not accept them, close the program
        and remove it from your computer.
      </p>

      <h3>1. Eligibility</h3>
      <p>
        You may use the Service only if you are at least eighteen years old, or the age of majority where you live if
        that is higher, and are able to enter into a binding agreement. By using the Service you confirm that you meet
        these requirements.
      </p>

      <h3>2. Grant of Use</h3>
      <p>
        Subject to these terms, you are granted a personal, non-exclusive, non-transferable and revocable permission to
        install and use the Service on computers that you own or control, for personal and non-commercial purposes. This
        permission ends automatically when you break these terms, and may be withdrawn at any time.
      </p>

      <h3>3. Intellectual Property</h3>
      <p>
        The program, its name, its look and its documentation are protected by copyright and other laws and remain the
        property of their authors. These terms give you no right to them beyond the permission of section 2.
      </p>
      <p>
        The media that you convert or download belong to their rights holders. Using the Service gives you no rights in
        any such content.
      </p>

      <h3>4. User Submissions</h3>
      <p>
        "Submissions" are the files you choose for conversion and the addresses you enter. They are processed only by
        the local service on your computer and are not sent to us. You are solely responsible for every Submission. By
        making a Submission you confirm that:
      </p>
      <ul>
        <li>you own the content or hold the rights holder's explicit permission to copy and convert it;</li>
        <li>processing it does not break any law, contract or the terms of the site it comes from;</li>
        <li>it contains no material that is unlawful, harmful or that infringes the rights of others;</li>
        <li>you will not redistribute or publicly share content that you converted or downloaded.</li>
      </ul>

      <h3>5. Content on the Website</h3>
      <p>
        Titles, channel names and thumbnails shown for a YouTube video come from YouTube and belong to their owners.
        They are shown only so that you can recognise the video. Their accuracy, legality and availability are not ours
        to guarantee, and a video may become unavailable at any time.
      </p>

      <h3>6. User Conduct</h3>
      <p>When you use the Service you agree not to:</p>
      <ul>
        <li>download, convert or keep content that you have no right to copy;</li>
        <li>circumvent copy protection or other technical measures that protect content;</li>
        <li>use the Service for commercial purposes or to build a collection for others;</li>
        <li>sell, rent, share or publish converted or downloaded content;</li>
        <li>reverse engineer, modify or redistribute the program except where the law allows it;</li>
        <li>use the Service in any way that breaks a law or the rights of another person.</li>
      </ul>

      <h3>7. Services on the Website</h3>
      <p>
        The Service converts local files to MP3, WAV, M4A, AAC, FLAC and OGG, reads information about YouTube videos,
        and downloads their audio or video. It relies on outside programs (FFmpeg and yt-dlp) and on YouTube, which may
        change or stop working without notice. Features may be changed, suspended or removed at any time.
      </p>

      <h3>8. Fees</h3>
      <p>
        The Service is provided free of charge. Should any feature ever require payment, its price will be shown before
        you use it, and you will never be charged without your explicit agreement.
      </p>

      <h3>9. Privacy Policy</h3>
      <p>
        How the Service treats information is described in its Privacy Policy, which you can open from the link at the
        foot of the page. The Privacy Policy forms part of these terms.
      </p>

      <h3>10. Copyright Claims</h3>
      <p>
        We respect the rights of copyright holders. If you believe that the Service is used to infringe your copyright,
        send a written notice to the address below that includes:
      </p>
      <ul>
        <li>your physical or electronic signature, or that of a person authorised to act for you;</li>
        <li>a description of the copyrighted work that you believe has been infringed;</li>
        <li>a description of the infringing use and where it can be found;</li>
        <li>your name, postal address, telephone number and email address;</li>
        <li>a statement that you believe in good faith that the use is not authorised by you or the law;</li>
        <li>
          a statement, under penalty of perjury, that your notice is accurate and that you are the rights holder or are
          authorised to act for them.
        </li>
      </ul>
      <p>
        If your use was named in a notice and you believe it was wrongly named, you may send a counter-notice with your
        signature, a description of the content and the reasons why it is not infringing, and your consent to the
        jurisdiction of the courts named in section 14.
      </p>
      <p>
        <strong>REPEAT INFRINGER POLICY.</strong> Anyone who is found to infringe copyright repeatedly through the
        Service loses the permission to use it, and any access to updates or support.
      </p>
      <p class="contact">
        Korvella — Copyright Notices
        <br />
        Attn: Copyright Agent
        <br />
        Email: copyright@korvella.example
        <br />
        Subject line: Copyright Notice
      </p>

      <h3>11. Modification of These Terms</h3>
      <p>
        These terms may be changed from time to time. The current terms are always included with the program. If you
        keep using the Service after a change, you accept the changed terms.
      </p>

      <h3>12. Indemnification and Release</h3>
      <p>
        You agree to indemnify and hold harmless the authors of the Service against any claim, loss or cost, including
        reasonable legal fees, that arises from your Submissions, your use of the Service or your breach of these terms.
        You release them from any claim about content that you processed with the Service.
      </p>

      <h3>13. Disclaimer of Warranties and Limitations of Liabilities</h3>
      <p>
        The Service is provided "as-is" and "as available", without warranties of any kind, express or implied,
        including warranties of merchantability, fitness for a particular purpose and non-infringement. No warranty is
        given that the Service will be free of errors, that conversions will be faithful or that your files will be kept
        safe.
      </p>
      <p>
        To the fullest extent the law allows, the authors are not liable for any indirect, incidental, special or
        consequential damages, nor for lost data, lost files or lost profits, arising from the use of or the inability
        to use the Service.
      </p>

      <h3>14. Legal Disputes</h3>
      <p>
        These terms are governed by the laws of the place where the authors of the Service have their seat, without
        regard to its rules on conflicts of law. Any dispute arising from these terms or the Service shall be brought
        only before the competent courts of that place, unless the law of your country of residence gives you the right
        to sue at home.
      </p>

      <h3>15. General Terms</h3>
      <p>
        These terms are the whole agreement between you and the authors about the Service. If a provision is found
        invalid, the rest remain in force. A failure to enforce a provision is not a waiver of it. You may not transfer
        your rights under these terms without written consent.
      </p>
    </DocumentDialog>
  );
}

export function PrivacyDialog({ onClose }: { onClose: () => void }) {
  return (
    <DocumentDialog
      labelId="privacy-title"
      onClose={onClose}
      title={
        <>
          Privacy <span class="accent">Policy</span>
        </>
      }
    >
      <p>
        This Privacy Policy explains what information Korvella (the "Service") handles, how it is used and when it may
        be disclosed. The Service runs on your own computer: its conversion service listens only on your computer's
        internal address and does not send your files or your use of the program to us.
      </p>
      <p>
        The Service is intended for adults only. It is not directed at children, and we do not knowingly handle
        information about anyone under eighteen.
      </p>

      <h3>Data collected</h3>
      <p>
        <strong>Using the Service:</strong> When you look up or download a YouTube video, your computer connects to
        YouTube, which receives your network address, from which your country can be told, and the details of your
        device and of the downloading program, as with any visit to that site. The thumbnail of a looked-up video is
        loaded by the program's web engine in the same way.
      </p>
      <p>
        <strong>Usage Information:</strong> While the program is open, the local service keeps the state of each task
        (its progress and the place of its result) in memory for at most one hour. It writes no usage log and sends no
        usage reports.
      </p>
      <p>
        <strong>Uploaded Content:</strong> Files you choose are handed to the local service on your computer, converted
        in a private temporary folder and removed from it when the task ends. Results wait in the temporary folder until
        you save them and are cleared when the program starts again. Nothing is uploaded to us.
      </p>
      <p>
        <strong>Correspondences:</strong> If you write to us, for example with a copyright notice, we keep your message
        and your contact details for as long as we need them to answer you and to keep a record of the matter.
      </p>
      <p>
        <strong>Cookies:</strong> The page sets no cookies. It keeps one item in the web engine's storage on your
        computer, "korvella-consent", which remembers that you accepted the terms.
      </p>

      <h3>Data Usage</h3>
      <p>
        The information described above is used only to provide the features you ask for: to convert, download and save
        your media and to show the progress of each task.
      </p>
      <p>
        The only preference the program remembers is your acceptance of the terms, so that it does not ask again at
        every start; the Service is not personalised in any other way.
      </p>
      <p>
        The Service computes no statistics about you and sends none. Any statistics about the Service itself would be
        made only from information that does not identify you.
      </p>
      <p>
        Your information is not used for marketing, and we do not sell it. We would send you news about the Service only
        if you asked us to in your correspondence.
      </p>

      <h3>Disclosures of Information</h3>
      <p>
        We disclose information that we hold, such as correspondence, only when the law requires it, to answer a lawful
        request of the authorities, or to protect the rights, property or safety of the Service, its users or others.
      </p>
      <p>
        Where a copyright notice or counter-notice is made, we may pass its content to the other party, to the rights
        holders concerned and, where a report is required or appropriate, to the competent authorities.
      </p>

      <h3>Miscellaneous</h3>
      <p>
        No transmission of data over the Internet can be made fully secure. Your connections to YouTube and any
        correspondence with us travel over networks outside our control, and we cannot guarantee the security of
        information while it is sent. This policy may be updated together with the program.
      </p>
    </DocumentDialog>
  );
}
